#pragma once
// Encodes one leaf column of a row group: PLAIN values and RLE definition levels in v1 data pages,
// pages closed by value count or byte size, compressed page by page, with chunk statistics.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/parquet/compress.hpp"
#include "platform/parquet/metadata.hpp"

namespace brindlepot::parquet {

struct PageLimits {
    size_t max_page_bytes = 1 << 20;
    size_t max_page_values = 20000;
};

// Which comparison the chunk statistics use (none: only the null count is recorded).
enum class StatsOrder {
    None,
    Signed32,
    Unsigned32,
    Signed64,
    Unsigned64,
    Float,
    Double,
    Bool,
    SignedBigEndian
};

// Validity in the Arrow layout: bit i (LSB first) of `bits` at `offset + i`; null bits = all valid.
struct Validity {
    const uint8_t* bits = nullptr;
    int64_t offset = 0;
    bool is_valid(int64_t i) const {
        if (!bits) return true;
        int64_t b = offset + i;
        return (bits[b >> 3] >> (b & 7)) & 1;
    }
};

class ColumnWriter {
  public:
    ColumnWriter(PhysicalType type, bool optional, int32_t type_length, StatsOrder order,
                 Codec codec, int zstd_level, PageLimits limits);

    // `n` values of `width` bytes each, already in their PLAIN layout, null slots included.
    void append_fixed(const uint8_t* data, size_t width, int64_t n, Validity valid);
    // `n` booleans as Arrow bits starting at bit `bit_offset`.
    void append_bools(const uint8_t* bits, int64_t bit_offset, int64_t n, Validity valid);
    // `n` variable-length values: offsets[0..n] into `data` (32- or 64-bit offsets).
    void append_byte_arrays(const int32_t* offsets, const uint8_t* data, int64_t n, Validity valid);
    void append_byte_arrays(const int64_t* offsets, const uint8_t* data, int64_t n, Validity valid);

    // Encoded bytes held for the open row group (pages done plus the open page).
    size_t buffered_bytes() const { return chunk_bytes_ + values_.size(); }

    struct Chunk {
        // Page headers and pages in file order (kept apart to avoid regrowing one buffer); the
        // first data page is at offset 0 of their concatenation.
        std::vector<std::string> pieces;
        ColumnMetaData meta;
    };
    // Closes the open page and hands over the row group's column chunk; the writer is then empty
    // and ready for the next row group. `meta.path_in_schema` is left for the caller.
    Chunk finish_chunk();

  private:
    template <typename Offset>
    void append_byte_arrays_impl(const Offset* offsets, const uint8_t* data, int64_t n,
                                 Validity valid);
    void append_def_levels(Validity valid, int64_t n);
    void stats_fixed(const uint8_t* v, size_t width);
    void flush_page();

    PhysicalType type_;
    bool optional_;
    int32_t type_length_;
    StatsOrder order_;
    Compressor compressor_;
    PageLimits limits_;

    // Open page.
    std::string values_;
    std::string def_bits_;  // one bit per value, LSB first
    int64_t page_values_ = 0;
    int64_t page_nulls_ = 0;
    int64_t bool_bits_ = 0;  // booleans: bits used in values_

    // Open chunk.
    std::vector<std::string> pieces_;
    size_t chunk_bytes_ = 0;
    std::string scratch_;
    std::string compressed_;
    int64_t chunk_values_ = 0;
    int64_t chunk_nulls_ = 0;
    int64_t chunk_uncompressed_ = 0;
    bool has_minmax_ = false;
    std::string min_, max_;
    union {
        int64_t i;
        uint64_t u;
        double d;
    } lo_{}, hi_{};
};

}  // namespace brindlepot::parquet
