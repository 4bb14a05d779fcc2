// Decoder of the PostgreSQL binary COPY format into Arrow record batches.
//
// The stream arrives in pieces split at any byte (inside the header, a length word or a value);
// an incomplete tuple is kept until the bytes that complete it arrive. Each feed returns the
// batches that became full. Every read is bounds-checked against the bytes received.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/offload.hpp"
#include "engine/core/types.hpp"
#include "engine/core/wall_clock.hpp"
#include "engine/source/batch_cut.hpp"
#include "engine/source/held_text.hpp"
#include "engine/source/null_notes.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source::postgres {

namespace copy_detail {

// Values stored as NULL because they cannot be represented.
using brindlepot::Coercions;

struct Column;
// Reads one non-NULL field (its bytes and length) into the column's builder; chosen once per
// column from its Arrow type and source type.
using FieldReader = void (*)(Column& col, const unsigned char* p, std::int32_t len,
                             Coercions& coerced);

struct Column {
    FieldReader read;
    arrow::AnyBuilder builder;
    std::int32_t precision = 0;
    std::int32_t scale = 0;
    NullNotes nulls;
    DateWindow window;  // the dates and instants the column holds
    // What the destination column makes of instants, and the texts it holds (ValueFit).
    InstantForm instant = {};
    std::uint32_t oid = 0;
    HeldText held = {};
    // A numeric read as its text: the form it is held to, and its digits and text as they are
    // built.
    decimal::TextForm text_form = {};
    std::string digits = {}, text = {};
};

}  // namespace copy_detail

class CopyDecoder {
  public:
    // Dates and instants outside `window`, or a column's narrower range, are stored as NULL and
    // counted. Throws
    // EtlError::Internal for a column type without a builder, EtlError::Arrow for a refused
    // decimal precision/scale.
    static CopyDecoder with_batch_bytes(const std::vector<ColumnType>& columns,
                                        std::uint64_t batch_rows, std::uint64_t batch_bytes,
                                        const DateWindow& window);

    // Decodes the next piece; returns the batches completed by it. Throws EtlError.
    std::vector<arrow::RecordBatch> feed(std::string_view chunk);
    std::vector<arrow::RecordBatch> feed(std::span<const std::uint8_t> chunk) {
        return feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    }

    // The open batch when it holds a row.
    std::optional<arrow::RecordBatch> finish();

    const arrow::SchemaPtr& schema() const { return schema_; }
    bool header_done() const { return header_done_; }
    bool trailer_seen() const { return trailer_seen_; }
    std::uint64_t rows_total() const { return rows_total_; }
    const Coercions& coercions() const { return coerced_; }

  private:
    CopyDecoder() = default;
    // Decodes tuples from data[0..]; returns bytes consumed.
    std::size_t decode(std::string_view data, std::vector<arrow::RecordBatch>& out);
    // Bytes of the signature, flags and extension once they are all there; 0 before.
    std::size_t read_header(std::string_view data);
    // Offsets of the tuple's fields (from its start) and its wire size; 0 while incomplete.
    std::size_t locate_fields(const unsigned char* tuple, std::size_t available);
    void decode_fields(const unsigned char* tuple);

    std::vector<copy_detail::Column> columns_;
    arrow::SchemaPtr schema_;
    std::string pending_;
    std::vector<std::int32_t> field_offsets_;  // scratch: per field, offset of its length word
    BatchCut cut_;
    std::uint64_t rows_total_ = 0;
    copy_detail::Coercions coerced_;
    bool header_done_ = false;
    bool trailer_seen_ = false;
};

// Whether `column`'s values can be read from the binary form of PostgreSQL type `oid`. True for a
// type the engine does not map, whose form only the column's own reader can try.
bool reads_type(const ColumnType& column, std::uint32_t oid);

// Text of a time-of-day value: HH:MM:SS with ".ffffff" when the fraction is not 0; hours are not
// reduced modulo 24, a negative count reads as 0.
std::string time_of_day_text(std::int64_t micros);

}  // namespace brindlepot::source::postgres
