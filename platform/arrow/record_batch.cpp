/*
 * Builds record batches after checking the schema, the column count and each column's type, length
 * and nullability, then wraps schema, columns and row count in one shared immutable Data, which
 * copies of a RecordBatch share. A static empty Data serves as a default, and memory_size sums the
 * columns.
 */
#include "platform/arrow/record_batch.hpp"

#include <string>

#include "platform/arrow/error.hpp"

namespace brindlepot::arrow {

RecordBatch RecordBatch::make(SchemaPtr schema, std::vector<Array> columns) {
    // The first column sets the row count; with no columns the batch has 0 rows.
    const int64_t rows = columns.empty() ? 0 : columns.front().length();
    return make(std::move(schema), std::move(columns), rows);
}

RecordBatch RecordBatch::make(SchemaPtr schema, std::vector<Array> columns, int64_t num_rows) {
    if (!schema) throw ArrowError("record batch needs a schema");
    if (columns.size() != schema->num_fields())
        throw ArrowError("number of columns (" + std::to_string(columns.size()) +
                         ") must match number of fields (" + std::to_string(schema->num_fields()) +
                         ") in schema");
    if (num_rows < 0) throw ArrowError("record batch row count must not be negative");
    for (size_t i = 0; i < columns.size(); ++i) {
        const Field& f = schema->field(i);
        const Array& c = columns[i];
        // A column that tests false has no data and is rejected before its type is read.
        if (!c) throw ArrowError("column " + std::to_string(i) + " has no data");
        if (!(c.type() == f.type))
            throw ArrowError("column types must match schema types, expected " +
                             f.type.to_string() + " but found " + c.type().to_string() +
                             " at column index " + std::to_string(i));
        // Every column must equal the given row count, including the one it was taken from.
        if (c.length() != num_rows)
            throw ArrowError("all columns in a record batch must have the same length");
        // A nullable field may hold nulls; a non-nullable one may not hold even one.
        if (!f.nullable && c.null_count() > 0)
            throw ArrowError("Column '" + f.name +
                             "' is declared as non-nullable but contains null values");
    }
    RecordBatch b;
    b.data_ = std::make_shared<const Data>(Data{std::move(schema), std::move(columns), num_rows});
    return b;
}

const RecordBatch::Data& RecordBatch::empty() {
    // Built once on first call: a default schema, no columns, 0 rows.
    static const Data none{std::make_shared<const Schema>(), {}, 0};
    return none;
}

uint64_t RecordBatch::memory_size() const {
    uint64_t total = 0;
    // Sum of each column's own memory_size().
    for (const Array& c : data().columns) total += c.memory_size();
    return total;
}

}  // namespace brindlepot::arrow
