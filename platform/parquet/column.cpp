/*
 * Implements ColumnWriter, which turns Arrow-layout buffers into Parquet data pages for one leaf
 * column. Each append_* call adds values to the open page (values_, def_bits_ and the page
 * counters) and folds them into the running min/max, closing the page through flush_page() once
 * the value-count or byte limit is reached. flush_page() prefixes the definition levels,
 * compresses the page, serializes a page header and moves header and body into pieces_, adding to
 * the chunk totals. finish_chunk() flushes the last page, turns the totals and bounds into
 * ColumnMetaData and resets the chunk state for the next row group.
 */
#include "platform/parquet/column.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/parquet/error.hpp"

namespace brindlepot::parquet {

namespace {

// Unsigned LEB128, as the RLE hybrid header uses it: seven bits per byte, low group first, high
// bit set while more follow, so 300 becomes 0xAC 0x02.
void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Little-endian whatever the host byte order; used for the level-length prefix and for byte-array
// lengths.
void put_u32(std::string& out, uint32_t v) {
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 24)};
    out.append(b, 4);
}

// Sets bits [start, start + n) of a LSB-first bit string to one, growing it as needed.
void set_ones(std::string& bits, int64_t start, int64_t n) {
    // Sized to cover the last bit, and existing bytes keep their bits. The three loops set the
    // leading partial byte bit by bit, then whole bytes at once, then the trailing bits: start 5,
    // n 13 sets bits 5-7 of byte 0, all of byte 1 and bits 0-1 of byte 2.
    bits.resize(static_cast<size_t>((start + n + 7) / 8), '\0');
    int64_t i = start, end = start + n;
    while (i < end && (i & 7)) {
        bits[i >> 3] |= static_cast<char>(1 << (i & 7));
        ++i;
    }
    while (i + 8 <= end) {
        bits[i >> 3] = static_cast<char>(0xff);
        i += 8;
    }
    while (i < end) {
        bits[i >> 3] |= static_cast<char>(1 << (i & 7));
        ++i;
    }
}

// Appends a zero byte only when i is the first bit of a new byte, so calls must come with i rising
// one position at a time; a false bit relies on that fresh zero.
void set_bit(std::string& bits, int64_t i, bool v) {
    if (static_cast<size_t>(i >> 3) >= bits.size()) bits.push_back('\0');
    if (v) bits[i >> 3] |= static_cast<char>(1 << (i & 7));
}

// Big-endian two's complement of equal width: signed first byte, then unsigned bytes.
int compare_signed_be(std::string_view a, const uint8_t* b) {
    // Requires a non-empty `a` and a `b` at least as wide as it. The first byte carries the sign
    // and compares as int8, and the rest compare unsigned through memcmp, so 0xFF 0x00 (-256)
    // sorts below 0x00 0x01 (1).
    int8_t a0 = static_cast<int8_t>(a[0]), b0 = static_cast<int8_t>(b[0]);
    if (a0 != b0) return a0 < b0 ? -1 : 1;
    return std::memcmp(a.data() + 1, b + 1, a.size() - 1);
}

}  // namespace

ColumnWriter::ColumnWriter(PhysicalType type, bool optional, int32_t type_length, StatsOrder order,
                           Codec codec, int zstd_level, PageLimits limits)
    : type_(type),
      optional_(optional),
      type_length_(type_length),
      order_(order),
      compressor_(codec, zstd_level),
      limits_(limits) {}

void ColumnWriter::stats_fixed(const uint8_t* v, size_t width) {
    // lo_ and hi_ are a union, and each order touches only one member: i for signed, u for
    // unsigned and d for floating orders. has_minmax_ decides whether a value seeds both bounds or
    // widens them.
    auto widen_i = [&](int64_t x) {
        if (!has_minmax_) {
            lo_.i = hi_.i = x;
        } else {
            lo_.i = std::min(lo_.i, x);
            hi_.i = std::max(hi_.i, x);
        }
        has_minmax_ = true;
    };
    auto widen_u = [&](uint64_t x) {
        if (!has_minmax_) {
            lo_.u = hi_.u = x;
        } else {
            lo_.u = std::min(lo_.u, x);
            hi_.u = std::max(hi_.u, x);
        }
        has_minmax_ = true;
    };
    auto widen_d = [&](double x) {
        if (std::isnan(x)) return;  // NaN never bounds the statistics
        if (!has_minmax_) {
            lo_.d = hi_.d = x;
        } else {
            if (x < lo_.d) lo_.d = x;
            if (x > hi_.d) hi_.d = x;
        }
        has_minmax_ = true;
    };
    // Bool bounds are kept by append_bools itself, and None records no bounds.
    switch (order_) {
        case StatsOrder::None:
        case StatsOrder::Bool:
            return;
        case StatsOrder::Signed32: {
            int32_t x;
            std::memcpy(&x, v, 4);
            widen_i(x);
            return;
        }
        case StatsOrder::Unsigned32: {
            uint32_t x;
            std::memcpy(&x, v, 4);
            widen_u(x);
            return;
        }
        case StatsOrder::Signed64: {
            int64_t x;
            std::memcpy(&x, v, 8);
            widen_i(x);
            return;
        }
        case StatsOrder::Unsigned64: {
            uint64_t x;
            std::memcpy(&x, v, 8);
            widen_u(x);
            return;
        }
        case StatsOrder::Float: {
            float x;
            std::memcpy(&x, v, 4);
            // Floats widen to double for the running bounds and narrow back in finish_chunk, which
            // is exact for every float.
            widen_d(x);
            return;
        }
        case StatsOrder::Double: {
            double x;
            std::memcpy(&x, v, 8);
            widen_d(x);
            return;
        }
        // Kept as raw bytes in min_/max_ rather than the union; `width` must stay the same for the
        // whole chunk for compare_signed_be to hold.
        case StatsOrder::SignedBigEndian:
            if (!has_minmax_) {
                min_.assign(reinterpret_cast<const char*>(v), width);
                max_ = min_;
                has_minmax_ = true;
            } else {
                if (compare_signed_be(min_, v) > 0)
                    min_.assign(reinterpret_cast<const char*>(v), width);
                if (compare_signed_be(max_, v) < 0)
                    max_.assign(reinterpret_cast<const char*>(v), width);
            }
            return;
    }
}

void ColumnWriter::append_def_levels(Validity valid, int64_t n) {
    // Required columns write no definition levels.
    if (!optional_) return;
    if (!valid.bits) {
        set_ones(def_bits_, page_values_, n);
        return;
    }
    // Grows first so that the loop only ORs in ones; null positions stay zero.
    def_bits_.resize(static_cast<size_t>((page_values_ + n + 7) / 8), '\0');
    for (int64_t j = 0; j < n; ++j) {
        if (valid.is_valid(j)) {
            int64_t b = page_values_ + j;
            def_bits_[b >> 3] |= static_cast<char>(1 << (b & 7));
        }
    }
}

void ColumnWriter::append_fixed(const uint8_t* data, size_t width, int64_t n, Validity valid) {
    int64_t i = 0;
    while (i < n) {
        // The run is cut where the open page reaches either limit. room_bytes rounds up: with a
        // 1,048,576-byte limit, 8-byte values and 1,048,566 bytes buffered, (10 + 7) / 8 = 2
        // values fit and the page ends 6 bytes over.
        int64_t room_values = static_cast<int64_t>(limits_.max_page_values) - page_values_;
        int64_t room_bytes =
            values_.size() >= limits_.max_page_bytes
                ? 1
                : static_cast<int64_t>((limits_.max_page_bytes - values_.size() + width - 1) /
                                       width);
        int64_t k = std::min({n - i, room_values, room_bytes});
        const uint8_t* p = data + i * width;
        // The validity view is shifted by i, so its bit j refers to the j-th value of this run.
        Validity v{valid.bits, valid.offset + i};
        // Without a bitmap the whole run is copied in one append. With one, only valid values are
        // copied, because PLAIN data has no slot for nulls, which are known from the definition
        // levels.
        if (!valid.bits) {
            values_.append(reinterpret_cast<const char*>(p), k * width);
            if (order_ != StatsOrder::None) {
                for (int64_t j = 0; j < k; ++j) stats_fixed(p + j * width, width);
            }
        } else {
            for (int64_t j = 0; j < k; ++j) {
                if (v.is_valid(j)) {
                    values_.append(reinterpret_cast<const char*>(p + j * width), width);
                    stats_fixed(p + j * width, width);
                } else {
                    ++page_nulls_;
                }
            }
        }
        // Runs before page_values_ advances, since append_def_levels writes from bit page_values_.
        append_def_levels(v, k);
        page_values_ += k;
        i += k;
        if (page_values_ >= static_cast<int64_t>(limits_.max_page_values) ||
            values_.size() >= limits_.max_page_bytes) {
            flush_page();
        }
    }
}

void ColumnWriter::append_bools(const uint8_t* bits, int64_t bit_offset, int64_t n,
                                Validity valid) {
    // values_ is a bit string here, filled at bool_bits_, which counts only non-null values, while
    // def_bits_ is indexed by page_values_, which counts every value.
    for (int64_t j = 0; j < n; ++j) {
        bool ok = valid.is_valid(j);
        if (optional_) set_bit(def_bits_, page_values_, ok);
        if (ok) {
            int64_t b = bit_offset + j;
            bool x = (bits[b >> 3] >> (b & 7)) & 1;
            set_bit(values_, bool_bits_++, x);
            // Boolean bounds live in the u member as 0 or 1.
            if (!has_minmax_) {
                lo_.u = hi_.u = x;
            } else {
                lo_.u = std::min<uint64_t>(lo_.u, x);
                hi_.u = std::max<uint64_t>(hi_.u, x);
            }
            has_minmax_ = true;
        } else {
            ++page_nulls_;
        }
        ++page_values_;
        // Only the value count closes a boolean page; 20,000 values take at most 2,500 bytes.
        if (page_values_ >= static_cast<int64_t>(limits_.max_page_values)) flush_page();
    }
}

template <typename Offset>
void ColumnWriter::append_byte_arrays_impl(const Offset* offsets, const uint8_t* data, int64_t n,
                                           Validity valid) {
    for (int64_t j = 0; j < n; ++j) {
        bool ok = valid.is_valid(j);
        if (optional_) set_bit(def_bits_, page_values_, ok);
        if (ok) {
            int64_t len = static_cast<int64_t>(offsets[j + 1]) - static_cast<int64_t>(offsets[j]);
            // The length is computed in 64 bits, so a negative difference or one above INT32_MAX
            // is caught for either offset width before the 4-byte length prefix is written.
            if (len < 0 || len > std::numeric_limits<int32_t>::max()) {
                throw ParquetError("a binary or string value is too large for a Parquet page");
            }
            // PLAIN byte array: a 4-byte little-endian length, then the bytes. Nulls add nothing
            // to values_.
            put_u32(values_, static_cast<uint32_t>(len));
            values_.append(reinterpret_cast<const char*>(data + offsets[j]),
                           static_cast<size_t>(len));
        } else {
            ++page_nulls_;
        }
        ++page_values_;
        // The byte limit is checked after each value, so a single large value can push a page past
        // max_page_bytes.
        if (page_values_ >= static_cast<int64_t>(limits_.max_page_values) ||
            values_.size() >= limits_.max_page_bytes) {
            flush_page();
        }
    }
}

void ColumnWriter::append_byte_arrays(const int32_t* offsets, const uint8_t* data, int64_t n,
                                      Validity valid) {
    append_byte_arrays_impl(offsets, data, n, valid);
}

void ColumnWriter::append_byte_arrays(const int64_t* offsets, const uint8_t* data, int64_t n,
                                      Validity valid) {
    append_byte_arrays_impl(offsets, data, n, valid);
}

void ColumnWriter::flush_page() {
    // An empty open page writes nothing, so finish_chunk can flush without checking.
    if (page_values_ == 0) return;
    // scratch_ may have been moved into pieces_ by the previous page, so it is cleared before
    // reuse.
    scratch_.clear();
    if (optional_) {
        // RLE/bit-packed hybrid with bit width 1, prefixed by its byte length.
        std::string levels;
        // With no nulls, one RLE run covers the page: a header of count << 1, then the value 1 in
        // one byte (bit width 1). 20,000 values give a header of 40,000.
        if (page_nulls_ == 0) {
            put_varint(levels, static_cast<uint64_t>(page_values_) << 1);
            levels.push_back('\1');
        } else {
            // Otherwise the levels are bit-packed in groups of 8 values, one byte per group at
            // width 1: the header is (groups << 1) | 1, then def_bits_ padded to whole groups. 10
            // values give 2 groups, header 5 and 2 bytes.
            uint64_t groups = static_cast<uint64_t>(page_values_ + 7) / 8;
            def_bits_.resize(groups, '\0');
            put_varint(levels, (groups << 1) | 1);
            levels += def_bits_;
        }
        // A v1 data page puts the byte length of the level data before the levels.
        put_u32(scratch_, static_cast<uint32_t>(levels.size()));
        scratch_ += levels;
    }
    scratch_ += values_;
    // Page sizes go into 32-bit header fields, so a larger page is refused before it is
    // compressed.
    if (scratch_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw ParquetError("a Parquet page exceeds 2 GiB");
    }
    const std::string* body = &scratch_;
    if (compressor_.codec() != Codec::Uncompressed) {
        compressor_.compress(scratch_, compressed_);
        body = &compressed_;
    }
    PageHeader h;
    h.uncompressed_page_size = static_cast<int32_t>(scratch_.size());
    h.compressed_page_size = static_cast<int32_t>(body->size());
    h.data_page.num_values = static_cast<int32_t>(page_values_);
    std::string header;
    serialize(h, header);
    // The uncompressed total counts headers and level bytes with the values; chunk_bytes_ counts
    // the bytes actually written.
    chunk_uncompressed_ += static_cast<int64_t>(header.size() + scratch_.size());
    chunk_bytes_ += header.size() + body->size();
    pieces_.push_back(std::move(header));
    // Whichever buffer holds the body is moved rather than copied.
    pieces_.push_back(std::move(body == &scratch_ ? scratch_ : compressed_));
    chunk_values_ += page_values_;
    chunk_nulls_ += page_nulls_;
    // These resets let the next page start at bit 0 of def_bits_ and values_.
    values_.clear();
    def_bits_.clear();
    page_values_ = 0;
    page_nulls_ = 0;
    bool_bits_ = 0;
}

ColumnWriter::Chunk ColumnWriter::finish_chunk() {
    flush_page();
    Chunk c;
    c.meta.type = type_;
    // PLAIN covers the values and RLE the levels named in every page header.
    c.meta.encodings = {Encoding::Plain, Encoding::Rle};
    c.meta.codec = compressor_.codec();
    c.meta.num_values = chunk_values_;
    c.meta.total_uncompressed_size = chunk_uncompressed_;
    c.meta.total_compressed_size = static_cast<int64_t>(chunk_bytes_);
    Statistics st;
    st.null_count = chunk_nulls_;
    // Without any non-null, non-NaN value, only the null count is recorded.
    if (has_minmax_) {
        std::string lo, hi;
        auto put_le = [](std::string& s, const void* p, size_t n) {
            s.assign(static_cast<const char*>(p), n);
        };
        switch (order_) {
            case StatsOrder::None:
                break;
            case StatsOrder::Bool: {
                lo.push_back(static_cast<char>(lo_.u));
                hi.push_back(static_cast<char>(hi_.u));
                break;
            }
            case StatsOrder::Signed32: {
                int32_t a = static_cast<int32_t>(lo_.i), b = static_cast<int32_t>(hi_.i);
                put_le(lo, &a, 4);
                put_le(hi, &b, 4);
                break;
            }
            case StatsOrder::Unsigned32: {
                uint32_t a = static_cast<uint32_t>(lo_.u), b = static_cast<uint32_t>(hi_.u);
                put_le(lo, &a, 4);
                put_le(hi, &b, 4);
                break;
            }
            case StatsOrder::Signed64:
                put_le(lo, &lo_.i, 8);
                put_le(hi, &hi_.i, 8);
                break;
            case StatsOrder::Unsigned64:
                put_le(lo, &lo_.u, 8);
                put_le(hi, &hi_.u, 8);
                break;
            case StatsOrder::Float: {
                // A zero bound is written as -0 (min) and +0 (max) so either sign is covered.
                float a = lo_.d == 0 ? -0.0f : static_cast<float>(lo_.d);
                float b = hi_.d == 0 ? 0.0f : static_cast<float>(hi_.d);
                put_le(lo, &a, 4);
                put_le(hi, &b, 4);
                break;
            }
            case StatsOrder::Double: {
                // -0.0 == 0 is true, so a zero bound of either sign is written as in the Float
                // case.
                double a = lo_.d == 0 ? -0.0 : lo_.d;
                double b = hi_.d == 0 ? 0.0 : hi_.d;
                put_le(lo, &a, 8);
                put_le(hi, &b, 8);
                break;
            }
            case StatsOrder::SignedBigEndian:
                lo = min_;
                hi = max_;
                break;
        }
        if (order_ != StatsOrder::None) {
            st.min_value = std::move(lo);
            st.max_value = std::move(hi);
        }
    }
    c.meta.statistics = std::move(st);
    // The chunk takes pieces_, and clear() leaves the moved-from vector empty for the next row
    // group.
    c.pieces = std::move(pieces_);
    pieces_.clear();
    chunk_bytes_ = 0;
    chunk_values_ = chunk_nulls_ = chunk_uncompressed_ = 0;
    // lo_ and hi_ keep their old values; with has_minmax_ false, the next value overwrites both.
    has_minmax_ = false;
    min_.clear();
    max_.clear();
    return c;
}

}  // namespace brindlepot::parquet
