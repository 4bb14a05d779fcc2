// Decoder of MySQL prepared-statement rows into Arrow record batches.
//
// The batcher owns the result bindings of the statement: every column is bound to a buffer of
// the type the binary protocol delivers (integers as 64-bit, floats, doubles, date-times and
// times as MYSQL_TIME, everything else as bytes), so values arrive without text parsing. One
// typed column reader per column is chosen once, from the column's Arrow type and the result
// column's type code; a row is appended by calling each column's reader on its buffer.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/offload.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/types.hpp"
#include "engine/core/wall_clock.hpp"
#include "engine/source/batch_cut.hpp"
#include "engine/source/held_text.hpp"
#include "engine/source/null_notes.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source::mysql {

class MySqlBatcher {
  public:
    // Dates and date-times outside `window`, or a column's narrower range, are stored as NULL and
    // counted. Throws
    // EtlError::Internal "no column builder for Arrow type {:?}" for a column type without a
    // builder, EtlError::Arrow for a refused decimal precision/scale.
    static MySqlBatcher with_batch_bytes(const std::vector<ColumnType>& columns,
                                         std::uint64_t batch_rows, std::uint64_t batch_bytes,
                                         const DateWindow& window);
    // The batcher of a read of `plan` (its destination columns and date window), which must
    // outlive it: bind() then refuses a transformed column whose values the column cannot take,
    // as the caller's configuration.
    static MySqlBatcher for_plan(const SelectPlan& plan, std::uint64_t batch_rows,
                                 std::uint64_t batch_bytes);

    MySqlBatcher(MySqlBatcher&&) noexcept = default;
    MySqlBatcher& operator=(MySqlBatcher&&) noexcept = default;

    // Chooses each column's reader from the statement's result columns and returns the result
    // bindings for mysql_stmt_bind_result (valid as long as the batcher). Throws
    // EtlError::Internal "row has {} column(s) but the resolved schema has {} column(s)".
    MYSQL_BIND* bind(std::span<const MYSQL_FIELD> fields);
    MYSQL_BIND* bindings() { return binds_.data(); }

    // After a fetch that reported truncation (MYSQL_DATA_TRUNCATED): gives every value that did
    // not fit a buffer of its full length and calls refetch(column index, binding) to read it
    // again; the caller binds bindings() again afterwards so that later rows fit.
    template <class Refetch>
    void regrow_truncated(Refetch&& refetch) {
        for (unsigned i = 0; i < columns_.size(); ++i) {
            if (!columns_[i].error) continue;
            MYSQL_BIND& b = regrow(i);
            refetch(i, b);
        }
    }

    // Appends the fetched row; returns the batch this row completed.
    std::optional<arrow::RecordBatch> append_row();
    // Finishes the open batch (also when empty).
    arrow::RecordBatch flush_batch() { return cut_.close(schema_, columns_); }

    const arrow::SchemaPtr& schema() const { return schema_; }
    std::uint64_t rows_in_batch() const { return cut_.rows; }
    std::uint64_t rows_total() const { return rows_total_; }
    Coercions coercions() const {
        Coercions c = coerced_;
        c.bools = collapsed_bools_;
        return c;
    }

    // One column's builder, reader and the value slot the client fills (tests stand in for the
    // client through it).
    struct Column;
    Column& column(std::size_t i) { return columns_[i]; }

    // How the bound buffer of a column holds its value.
    enum class Wire : std::uint8_t { Int, UInt, Float, Double, Bytes, DateTime, Time };
    using Reader = std::uint64_t (*)(MySqlBatcher&, Column&);

    struct Column {
        arrow::AnyBuilder builder;
        void* typed = nullptr;  // the builder alternative the reader appends to
        Reader read = nullptr;
        Wire wire = Wire::Bytes;
        std::int32_t precision = 0;
        std::int32_t scale = 0;
        std::size_t index = 0;
        // What the fetch fills.
        union {
            std::int64_t i64;
            std::uint64_t u64;
            float f32;
            double f64;
            MYSQL_TIME time;
        } fixed{};
        std::vector<char> bytes;
        unsigned long length = 0;
        my_bool is_null = 0;
        my_bool error = 0;
        NullNotes nulls;
        DateWindow window;  // the dates and instants the column holds
        // What the destination column makes of instants, and the texts it holds (ValueFit).
        InstantForm instant = {};
        HeldText held = {};
        // A DECIMAL read as its text, held to this form (a decimal source column in a Utf8
        // builder).
        std::optional<decimal::TextForm> text_form;

        std::string_view value_bytes() const {
            return {bytes.data(), std::min<std::size_t>(length, bytes.size())};
        }
    };

  private:
    MySqlBatcher() = default;
    MYSQL_BIND& regrow(unsigned i);

    friend struct Readers;

    const SelectPlan* plan_ = nullptr;  // set by for_plan
    std::vector<Column> columns_;
    std::vector<MYSQL_BIND> binds_;
    arrow::SchemaPtr schema_;
    BatchCut cut_;
    std::uint64_t rows_total_ = 0;
    // The dates stored as NULL, by window, and the destination's window; the decimals.
    Coercions coerced_;
    std::uint64_t collapsed_bools_ = 0;
    std::string scratch_;  // lossy UTF-8 of a value that needed replacements
};

// "-26:00:00", "00:00:01.500000": hours = days x 24 + hours; the fraction only when not 0.
std::string mysql_time_text(const MYSQL_TIME& t);

}  // namespace brindlepot::source::mysql
