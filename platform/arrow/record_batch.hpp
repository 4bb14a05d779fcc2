#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot::arrow {

// Columns of equal length matching a schema. Copying shares everything, never copies values.
class RecordBatch {
  public:
    RecordBatch() = default;

    // Checks the columns against the schema: count, types, equal lengths, and no nulls in a
    // non-nullable field. Throws ArrowError, e.g.
    // "Column 'id' is declared as non-nullable but contains null values".
    static RecordBatch make(SchemaPtr schema, std::vector<Array> columns);
    // For schemas without fields (and otherwise the same checks with this row count).
    static RecordBatch make(SchemaPtr schema, std::vector<Array> columns, int64_t num_rows);

    const SchemaPtr& schema() const { return data().schema; }
    int64_t num_rows() const { return data().num_rows; }
    size_t num_columns() const { return data().columns.size(); }
    const Array& column(size_t i) const { return data().columns.at(i); }
    const std::vector<Array>& columns() const { return data().columns; }

    // The batch's byte size for the memory budget: the sum of its columns' memory_size().
    uint64_t memory_size() const;

  private:
    struct Data {
        SchemaPtr schema;
        std::vector<Array> columns;
        int64_t num_rows = 0;
    };
    const Data& data() const { return data_ ? *data_ : empty(); }
    static const Data& empty();

    // Shared, so a copy is one reference count.
    std::shared_ptr<const Data> data_;
};

}  // namespace brindlepot::arrow
