// The batch a decoder is building: its row and byte counts, the rule that closes it, and the
// closing itself. Every source cuts its batches the same way through this.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/source/null_notes.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source {

struct BatchCut {
    std::uint64_t batch_rows = 0;
    std::uint64_t batch_bytes = 0;  // 0: rows alone close a batch
    std::uint64_t rows = 0;         // in the open batch
    std::uint64_t bytes = 0;        // source bytes of those rows

    bool due() const { return rows >= batch_rows || (batch_bytes != 0 && bytes >= batch_bytes); }
    // Counts one row; true when it closes the batch.
    bool add_row(std::uint64_t row_bytes) {
        ++rows;
        bytes += row_bytes;
        return due();
    }

    // Finishes every column's builder (`columns[i].builder`) into one batch of the counted rows
    // and opens the next. Throws the column's NullNotes failure (`columns[i].nulls`) when a NOT
    // NULL field holds a NULL, EtlError::Arrow when the columns disagree with the schema.
    template <class Columns>
    arrow::RecordBatch close(const arrow::SchemaPtr& schema, Columns& columns) {
        std::vector<arrow::Array> arrays;
        arrays.reserve(columns.size());
        for (auto& c : columns) arrays.push_back(arrow::finish(c.builder));
        const auto n = static_cast<std::int64_t>(std::exchange(rows, 0));
        bytes = 0;
        for (std::size_t i = 0; i < arrays.size(); ++i) {
            if (arrays[i].null_count() != 0 && i < schema->num_fields() &&
                !schema->field(i).nullable) [[unlikely]]
                throw columns[i].nulls.failure(schema->field(i), arrays[i]);
        }
        try {
            return arrow::RecordBatch::make(schema, std::move(arrays), n);
        } catch (const arrow::ArrowError& e) {
            throw EtlError::arrow(e.what());
        }
    }
};

}  // namespace brindlepot::source
