// Keyset chunk plan checks and the last key of a batch.
#include "engine/source/keyset.hpp"

#include <gtest/gtest.h>

#include "engine/core/error.hpp"
#include "engine/source/relational.hpp"
#include "platform/arrow/builder.hpp"

namespace brindlepot::source {
namespace {

ColumnType column(std::string name, arrow::DataType type, bool nullable) {
    ColumnType c;
    c.name = std::move(name);
    c.data_type = type;
    c.nullable = nullable;
    return c;
}

TEST(ChunkPlanCheck, RefusalsAndTheKeyColumnChoice) {
    const std::vector<ColumnType> source = {
        column("id", arrow::DataType::int64(), false),
        column("u", arrow::DataType::uint32(), false),
        column("name", arrow::DataType::utf8(), false),
        column("maybe", arrow::DataType::int32(), true),
        column("hidden", arrow::DataType::int32(), false),
    };
    SelectPlan plan;
    plan.select_columns = {"name", "id", "u", "maybe", "gone"};
    struct Case {
        std::optional<std::string> partition_column;
        std::vector<std::string> key;
        bool transformed;
        const char* error;  // empty: accepted
    } cases[] = {
        {std::nullopt, {}, false, "chunk_rows requires a keyset ordering column"},
        {"hidden",
         {},
         false,
         "keyset column 'hidden' must be selected (it was excluded from the transfer)"},
        {"id",
         {},
         true,
         "keyset column 'id' cannot be in column_transforms \u2014 chunked reads order and resume "
         "on the raw column value, not a transformed one"},
        {"gone", {}, false, "keyset column 'gone' not found in source"},
        {"name",
         {},
         false,
         "keyset column 'name' must be an integer type for chunk_rows resumable reads (found "
         "Utf8); pick a unique integer key"},
        {"maybe",
         {},
         false,
         "keyset column 'maybe' must be NOT NULL for chunk_rows (a NULL key is silently skipped "
         "by the cursor). With source_query, nullability can't be verified \u2014 use "
         "source_table with a NOT NULL, unique integer key"},
        {std::nullopt, {"u", "id"}, false, ""},
        {"id", {"u"}, false, ""},  // partition_column comes first
    };
    for (const auto& c : cases) {
        TransferConfig config;
        config.partition_column = c.partition_column;
        config.key = c.key;
        if (c.transformed) config.column_transforms["id"] = "id + 1";
        if (*c.error) {
            try {
                build_chunk_plan(config, plan, source, 10, std::nullopt, std::nullopt,
                                 std::nullopt);
                ADD_FAILURE() << "accepted: " << c.error;
            } catch (const EtlError& e) {
                EXPECT_EQ(e.display(), std::string("configuration error: ") + c.error);
            }
            continue;
        }
        const ChunkPlan p = build_chunk_plan(config, plan, source, 10, "w", "u9", "42");
        const std::string want = c.partition_column.value_or(c.key.front());
        EXPECT_EQ(p.column, want);
        EXPECT_EQ(plan.select_columns[p.column_index], want);
        EXPECT_EQ(p.last_watermark, "w");
        EXPECT_EQ(p.upper, "u9");
        EXPECT_EQ(p.resume_cursor, "42");
        EXPECT_EQ(p.chunk_rows, 10u);
    }
}

template <class Builder, class T>
arrow::RecordBatch one_column(arrow::DataType type, std::vector<std::optional<T>> values) {
    Builder b(type);
    for (const auto& v : values) {
        if (v) {
            b.append(*v);
        } else {
            b.append_null();
        }
    }
    auto schema =
        std::make_shared<const arrow::Schema>(std::vector<arrow::Field>{arrow::Field("k", type)});
    return arrow::RecordBatch::make(schema, {b.finish()}, static_cast<int64_t>(values.size()));
}

TEST(LastIntKey, WidensEachIntegerTypeAndSkipsEmptyAndNull) {
    using arrow::DataType;
    EXPECT_EQ(last_int_key(
                  one_column<arrow::Int64Builder, int64_t>(DataType::int64(), {1, INT64_MIN}), 0),
              static_cast<__int128>(INT64_MIN));
    EXPECT_EQ(last_int_key(one_column<arrow::Int32Builder, int32_t>(DataType::int32(), {-7}), 0),
              -7);
    EXPECT_EQ(last_int_key(one_column<arrow::Int16Builder, int16_t>(DataType::int16(), {-2}), 0),
              -2);
    // Above 2^31 - 1 a UInt32 key stays positive.
    EXPECT_EQ(last_int_key(
                  one_column<arrow::UInt32Builder, uint32_t>(DataType::uint32(), {4000000000u}), 0),
              4000000000);
    EXPECT_EQ(last_int_key(one_column<arrow::Int64Builder, int64_t>(DataType::int64(), {5, {}}), 0),
              std::nullopt);
    EXPECT_EQ(last_int_key(one_column<arrow::Int64Builder, int64_t>(DataType::int64(), {}), 0),
              std::nullopt);
    EXPECT_THROW(last_int_key(one_column<arrow::UInt8Builder, uint8_t>(DataType::uint8(), {1}), 0),
                 EtlError);
}

}  // namespace
}  // namespace brindlepot::source
