/*
 * Tests the Arrow builders, arrays, data types and record batches in platform/arrow. Each test
 * fills typed builders, or AnyBuilder variants chosen at run time through make_builder,
 * append_null and finish, then checks the finished Array's length, nulls, values and buffers.
 * Builders must reset on finish and keep their contents when moved. DataType factories validate
 * their parameters and print fixed debug forms. RecordBatch::make rejects columns that disagree
 * with the schema, and memory_size sums each buffer's capacity plus structure overhead.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/arrow/arrow.hpp"

namespace {

using namespace brindlepot::arrow;

TEST(Builders, NullPatternsAcrossGrowth) {
    // The validity bitmap appears only at the first null, which may come after several growths.
    struct Case {
        const char* name;
        int64_t count;
        std::set<int64_t> nulls;
    };
    // Each count of 5000 forces repeated growth. The value i*3-7 differs at every index, so a
    // value shifted during growth or null handling fails the exact comparison.
    const Case cases[] = {
        {"no nulls", 5000, {}},
        {"first only", 5000, {0}},
        {"last only", 5000, {4999}},
        {"first null after growth", 5000, {4097, 4098}},
        {"only nulls", 17, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"empty", 0, {}},
    };
    for (const auto& c : cases) {
        Int64Builder b;
        for (int64_t i = 0; i < c.count; ++i) {
            if (c.nulls.count(i))
                b.append_null();
            else
                b.append(i * 3 - 7);
        }
        Array a = b.finish();
        ASSERT_EQ(a.length(), c.count) << c.name;
        EXPECT_EQ(a.null_count(), static_cast<int64_t>(c.nulls.size())) << c.name;
        // buffers()[0] is the validity bitmap. It must be empty exactly when no value is null,
        // including the zero-length case.
        EXPECT_EQ(a.buffers()[0].size() == 0, c.nulls.empty()) << c.name;
        for (int64_t i = 0; i < c.count; ++i) {
            ASSERT_EQ(a.is_null(i), c.nulls.count(i) == 1) << c.name << " at " << i;
            if (!a.is_null(i)) {
                ASSERT_EQ(a.value<int64_t>(i), i * 3 - 7) << c.name << " at " << i;
            }
        }
    }
}

TEST(Builders, FinishLeavesAnIndependentEmptyBuilder) {
    StringBuilder s;
    BooleanBuilder f;
    for (int i = 0; i < 100; ++i) {
        // Every tenth string is empty, index 0 included, and string i otherwise holds i copies of
        // 'x'.
        s.append(i % 10 == 0 ? std::string() : std::string(static_cast<size_t>(i), 'x'));
        // Nulls fall at multiples of 7 from 0 to 98, which gives the 15 nulls checked below. The
        // other values are true when i is a multiple of 3.
        i % 7 == 0 ? f.append_null() : f.append(i % 3 == 0);
    }
    s.append_null();
    Array first = s.finish();
    Array first_bits = f.finish();
    // finish resets the builder: no pending rows or value bytes, and later appends do not reach
    // the array already returned.
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.value_bytes(), 0);
    s.append("again");
    f.append(true);
    Array second = s.finish();
    Array second_bits = f.finish();

    ASSERT_EQ(first.length(), 101);
    EXPECT_EQ(first.null_count(), 1);
    EXPECT_TRUE(first.is_null(100));
    EXPECT_EQ(first.string_value(0), "");
    EXPECT_EQ(first.string_value(99), std::string(99, 'x'));
    EXPECT_EQ(first_bits.null_count(), 15);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(first_bits.is_null(i), i % 7 == 0);
        if (i % 7 != 0) {
            ASSERT_EQ(first_bits.bool_value(i), i % 3 == 0);
        }
    }
    ASSERT_EQ(second.length(), 1);
    EXPECT_EQ(second.null_count(), 0);
    EXPECT_EQ(second.string_value(0), "again");
    EXPECT_TRUE(second_bits.bool_value(0));
}

TEST(Builders, ChosenAtRunTimeAndTypesCarried) {
    // make_builder picks the variant alternative from the DataType, and the timezone travels into
    // the finished array's type.
    auto ts = make_builder(DataType::timestamp_us("UTC"));
    std::get<TimestampBuilder>(ts).append(42);
    append_null(ts);
    EXPECT_EQ(builder_length(ts), 2);
    Array a = finish(ts);
    EXPECT_EQ(a.type(), DataType::timestamp_us("UTC"));
    EXPECT_EQ(a.null_count(), 1);

    auto dec = make_builder(DataType::decimal128(10, 2));
    EXPECT_EQ(finish(dec).type().to_string(), "Decimal128(10, 2)");

    try {
        // Date64 has no builder alternative, so make_builder throws ArrowError naming the type.
        make_builder(DataType::date64());
        FAIL() << "expected an error";
    } catch (const ArrowError& e) {
        EXPECT_STREQ(e.what(), "no builder for Arrow type Date64");
    }
    // A typed builder's constructor also rejects a DataType of the wrong kind.
    EXPECT_THROW(TimestampBuilder(DataType::int64()), ArrowError);
}

TEST(Builders, SurviveBeingMovedWhileFilled) {
    // Decoders keep builders in a vector; growing it moves builders that already hold values.
    std::vector<AnyBuilder> builders;
    // Each push_back can reallocate and move every builder created so far. Every iteration then
    // appends to all existing builders, so builder col ends with 20 - col values.
    for (int col = 0; col < 20; ++col) {
        builders.push_back(make_builder(col % 2 ? DataType::utf8() : DataType::int32(), 4));
        for (auto& b : builders) {
            if (auto* s = std::get_if<StringBuilder>(&b)) {
                s->append("x" + std::to_string(col));
            } else {
                auto& i = std::get<Int32Builder>(b);
                // The value appended is the current iteration number, and it is null when that
                // number is a multiple of 3.
                col % 3 ? i.append(col) : i.append_null();
            }
        }
    }
    for (int col = 0; col < 20; ++col) {
        Array a = finish(builders[static_cast<size_t>(col)]);
        ASSERT_EQ(a.length(), 20 - col);
        for (int64_t k = 0; k < a.length(); ++k) {
            // Value k of builder col was appended on iteration col + k. For example, builder 2 at
            // k = 1 was appended on iteration 3, so it is null.
            const int appended_at = col + static_cast<int>(k);
            if (col % 2) {
                EXPECT_EQ(a.string_value(k), "x" + std::to_string(appended_at));
            } else {
                EXPECT_EQ(a.is_null(k), appended_at % 3 == 0);
                if (!a.is_null(k)) {
                    EXPECT_EQ(a.value<int32_t>(k), appended_at);
                }
            }
        }
    }
}

TEST(DataTypes, DecimalLimitsAndDebugForms) {
    // Precision must be 1 to 38 and scale must not exceed precision, while a negative scale is
    // accepted.
    EXPECT_THROW(DataType::decimal128(0, 0), ArrowError);
    EXPECT_THROW(DataType::decimal128(39, 0), ArrowError);
    EXPECT_THROW(DataType::decimal128(5, 6), ArrowError);
    EXPECT_NO_THROW(DataType::decimal128(38, 38));
    EXPECT_NO_THROW(DataType::decimal128(10, -2));
    EXPECT_EQ(DataType::timestamp_us().to_string(), "Timestamp(Microsecond, None)");
    EXPECT_EQ(DataType::timestamp_us("UTC").to_string(), "Timestamp(Microsecond, Some(\"UTC\"))");
    EXPECT_EQ(DataType::utf8().to_string(), "Utf8");
    // The timezone takes part in DataType equality.
    EXPECT_NE(DataType::timestamp_us("UTC"), DataType::timestamp_us());
}

TEST(RecordBatches, ValidationAgainstTheSchema) {
    // id is declared non-nullable; name uses make_schema's default and holds nulls in the valid
    // case.
    auto schema = make_schema({{"id", DataType::int64(), false}, {"name", DataType::utf8()}});
    // The optional null is appended after n values, so ints(true, 2) has length 3 and fails only
    // on nullability, not on length.
    auto ints = [](bool with_null, int n) {
        Int64Builder b;
        for (int i = 0; i < n; ++i) b.append(i);
        if (with_null) b.append_null();
        return b.finish();
    };
    auto strings = [](int n) {
        StringBuilder b;
        // The null always sits at index 0, so every strings(n) with n > 0 holds a null.
        for (int i = 0; i < n; ++i) i == 0 ? b.append_null() : b.append("s");
        return b.finish();
    };
    struct Case {
        const char* name;
        std::vector<Array> columns;
        const char* error;  // nullptr: valid
    };
    const Case cases[] = {
        {"valid, nulls in the nullable column", {ints(false, 3), strings(3)}, nullptr},
        {"null in the non-nullable column",
         {ints(true, 2), strings(3)},
         "Column 'id' is declared as non-nullable but contains null values"},
        {"lengths differ",
         {ints(false, 3), strings(2)},
         "all columns in a record batch must have the same length"},
        {"type differs",
         {strings(3), strings(3)},
         "column types must match schema types, expected Int64 but found Utf8 at column index 0"},
        {"too few columns",
         {ints(false, 3)},
         "number of columns (1) must match number of fields (2) in schema"},
    };
    for (const auto& c : cases) {
        // A null error marks the one case expected to build; its batch must report 3 rows.
        if (c.error == nullptr) {
            auto b = RecordBatch::make(schema, c.columns);
            EXPECT_EQ(b.num_rows(), 3) << c.name;
            continue;
        }
        try {
            RecordBatch::make(schema, c.columns);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ArrowError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
}

TEST(RecordBatches, MemorySizeCountsAllocatedBuffers) {
    Int64Builder ib;
    StringBuilder sb;
    for (int i = 0; i < 1000; ++i) {
        ib.append(i);
        sb.append("0123456789");
    }
    ib.append_null();
    sb.append("x");
    Array ints = ib.finish();
    Array strings = sb.finish();
    auto schema = make_schema({{"i", DataType::int64()}, {"s", DataType::utf8()}});
    auto batch = RecordBatch::make(schema, {ints, strings});

    auto allocated = [](const Array& a) {
        uint64_t n = 0;
        for (const auto& b : a.buffers()) n += static_cast<uint64_t>(b.capacity());
        return n;
    };
    // Every buffer's allocation counts, plus a fixed overhead for the array structures.
    EXPECT_GE(allocated(ints), 1001u * 8 + 126);
    EXPECT_GE(allocated(strings), 1001u * 4 + 10001);
    // memory_size is the allocated capacity plus an overhead that is positive and under 512 bytes.
    EXPECT_GT(ints.memory_size(), allocated(ints));
    EXPECT_LT(ints.memory_size(), allocated(ints) + 512);
    // A batch's size is the sum of its columns' sizes.
    EXPECT_EQ(batch.memory_size(), ints.memory_size() + strings.memory_size());
    // Copies share the buffers: the size is the same and nothing is duplicated.
    RecordBatch copy = batch;
    // The copied batch points at the same value buffer as the original.
    EXPECT_EQ(copy.column(0).buffers()[1].data(), batch.column(0).buffers()[1].data());
}

}  // namespace
