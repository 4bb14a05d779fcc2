#pragma once

#include <cstdint>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot::arrow {

// Columns of equal length matching a schema. Copying copies handles, never values.
class RecordBatch {
  public:
    RecordBatch() = default;

    // Checks the columns against the schema: count, types, equal lengths, and no nulls in a
    // non-nullable field. Throws ArrowError, e.g.
    // "Column 'id' is declared as non-nullable but contains null values".
    static RecordBatch make(SchemaPtr schema, std::vector<Array> columns);
    // For schemas without fields (and otherwise the same checks with this row count).
    static RecordBatch make(SchemaPtr schema, std::vector<Array> columns, int64_t num_rows);

    const SchemaPtr& schema() const { return schema_; }
    int64_t num_rows() const { return num_rows_; }
    size_t num_columns() const { return columns_.size(); }
    const Array& column(size_t i) const { return columns_.at(i); }
    const std::vector<Array>& columns() const { return columns_; }

    // The batch's byte size for the memory budget: the sum of its columns' memory_size().
    uint64_t memory_size() const;

  private:
    SchemaPtr schema_;
    std::vector<Array> columns_;
    int64_t num_rows_ = 0;
};

}  // namespace brindlepot::arrow
