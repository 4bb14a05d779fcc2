// Decoder of Storage Read record batches into record batches of the planned destination columns.
//
// A read session serves Arrow: STRING/JSON as Utf8, BYTES as Binary, INT64, FLOAT64, BOOL,
// DATE as Date32, TIME as Time64, DATETIME and TIMESTAMP as microsecond timestamps, NUMERIC as
// Decimal128(38, 9) and BIGNUMERIC as Decimal256(76, 38). Once the session's schema is known, each
// planned column gets one typed reader for its pair of session type and destination builder; rows
// then go column by column from the session's arrays into the builders, without a per-value switch.
// A session batch whose arrays already are what the columns hold becomes a batch as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/offload.hpp"
#include "engine/core/types.hpp"
#include "engine/source/batch_cut.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source::bigquery {

class BigQueryBatcher {
  public:
    // `columns` are the plan's destination columns (their source_type_code is the BigQuery value
    // kind); dates and instants outside `window`, or a column's narrower range, are stored as NULL
    // and counted. Throws EtlError::Internal "no column builder for Arrow type {:?}" for a type
    // without a builder, EtlError::Arrow for a refused decimal precision/scale.
    static BigQueryBatcher with_batch_bytes(const std::vector<ColumnType>& columns,
                                            std::uint64_t batch_rows, std::uint64_t batch_bytes,
                                            const DateWindow& window);

    // Resolves one reader per column from the session's Arrow schema: planned column i reads the
    // session field named selected[i]. Throws EtlError (Other) when the session's fields are not
    // exactly the selected columns. A column whose builder does not take its value kind, or its
    // session type, fails with the first row appended (the column-wrapped internal error).
    void bind(const arrow::Schema& session, const std::vector<std::string>& selected);

    // Appends every row of one session batch; the batches that reached a limit go to `out`.
    // Throws EtlError wrapped as "column '{}': ...".
    void append(const arrow::RecordBatch& rows, std::vector<arrow::RecordBatch>& out);

    // Finishes the open rows into one batch and starts the next. Throws EtlError::Arrow.
    arrow::RecordBatch flush_batch();

    const arrow::SchemaPtr& schema() const { return schema_; }
    std::uint64_t rows_in_batch() const { return cut_.rows; }
    std::uint64_t rows_total() const { return rows_total_; }
    std::uint64_t coerced_dates() const;
    std::uint64_t coerced_decimals() const;
    Coercions coercions() const;

    struct Column;

    BigQueryBatcher(BigQueryBatcher&&) noexcept;
    BigQueryBatcher& operator=(BigQueryBatcher&&) noexcept;
    ~BigQueryBatcher();

  private:
    BigQueryBatcher() = default;
    // The session batch itself as one batch of the destination columns, when every column takes
    // its array unchanged (values in range, no NULL in a non-null column) and it is within the
    // batch limits yet at least half a batch; else none.
    std::optional<arrow::RecordBatch> as_is(const arrow::RecordBatch& rows) const;
    // Bytes the rows [begin, end) count: fixed widths plus the value bytes between two offsets.
    std::uint64_t bytes_of(const arrow::RecordBatch& rows, std::int64_t begin,
                           std::int64_t end) const;
    // Rows from `begin` that fit the open batch (at least one).
    std::int64_t rows_that_fit(const arrow::RecordBatch& rows, std::int64_t begin);

    std::vector<Column> columns_;
    arrow::SchemaPtr schema_;
    BatchCut cut_;
    std::uint64_t rows_total_ = 0;
    DateWindow window_;
    // Bytes every row counts for its fixed-width columns.
    std::uint64_t fixed_row_bytes_ = 0;
    // Whether some column counts the length of the text its values stand for (NUMERIC,
    // BIGNUMERIC, TIME); then, per session batch, the running sum of those counts by row.
    bool has_computed_ = false;
    std::vector<std::uint64_t> computed_bytes_;
};

}  // namespace brindlepot::source::bigquery
