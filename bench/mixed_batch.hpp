// The mixed batch the writer benchmarks share: fixed-width columns with some nulls, and
// optionally a boolean and a string column.
#pragma once

#include <string>
#include <vector>

#include "platform/arrow/arrow.hpp"

namespace brindlepot::bench {

// Every builder appends exactly once per row, so all columns finish with `rows` entries; the flag
// and name builders exist in both modes but are filled and attached only when with_variable_width
// is true.
inline arrow::RecordBatch make_mixed_batch(int64_t rows, bool with_variable_width) {
    using namespace brindlepot::arrow;
    // Only "id" passes false as its third member; the others are built from name and type alone.
    std::vector<Field> fields = {
        {"id", DataType::int64(), false}, {"qty", DataType::int32()},
        {"price", DataType::float64()},   {"at", DataType::timestamp_us("UTC")},
        {"day", DataType::date32()},      {"amount", DataType::decimal128(18, 4)}};
    Int64Builder id;
    Int32Builder qty;
    Float64Builder price;
    TimestampBuilder at(DataType::timestamp_us("UTC"));
    Date32Builder day;
    Decimal128Builder amount(DataType::decimal128(18, 4));
    BooleanBuilder flag;
    StringBuilder name;
    for (int64_t i = 0; i < rows; ++i) {
        id.append(i);
        // Rows 0, 10, 20 and so on are null in qty; every other row holds i % 1000, so row 1234
        // stores 234.
        i % 10 == 0 ? qty.append_null() : qty.append(static_cast<int32_t>(i % 1000));
        price.append(static_cast<double>(i) * 0.25);
        at.append(1'700'000'000'000'000 + i * 1'000'003);
        day.append(static_cast<int32_t>(19000 + i % 365));
        // Read at scale 4, row 0 is -500.0000, row 500 is 0 and row 501 is 1.0000.
        amount.append(static_cast<int128>(i) * 10'000 - 5'000'000);
        if (with_variable_width) {
            flag.append(i % 3 == 0);
            // Names repeat every 100,000 rows, so row 100,007 gets "customer-7" again.
            name.append("customer-" + std::to_string(i % 100'000));
        }
    }
    std::vector<Array> cols = {id.finish(), qty.finish(), price.finish(),
                               at.finish(), day.finish(), amount.finish()};
    // The two extra fields and their columns are pushed in the same order, so each field stays
    // paired with its column.
    if (with_variable_width) {
        fields.push_back({"flag", DataType::boolean()});
        fields.push_back({"name", DataType::utf8()});
        cols.push_back(flag.finish());
        cols.push_back(name.finish());
    }
    return RecordBatch::make(make_schema(fields), cols);
}

}  // namespace brindlepot::bench
