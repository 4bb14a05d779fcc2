#include <gtest/gtest.h>

#include "engine/core/error.hpp"
#include "engine/source/postgres/types.hpp"

namespace brindlepot::types {
namespace {

using arrow::DataType;

const DataType kTsUtc = DataType::timestamp_us("UTC");
const DataType kTs = DataType::timestamp_us();

TEST(MapOid, EveryRow) {
    struct Case {
        uint32_t oid;
        DataType type;
        const char* text;
    };
    std::vector<Case> cases = {
        {16, DataType::boolean(), "Bool"},      {17, DataType::binary(), "String"},
        {19, DataType::utf8(), "String"},       {25, DataType::utf8(), "String"},
        {114, DataType::utf8(), "String"},      {1042, DataType::utf8(), "String"},
        {1043, DataType::utf8(), "String"},     {3802, DataType::utf8(), "String"},
        {20, DataType::int64(), "Int64"},       {21, DataType::int16(), "Int16"},
        {23, DataType::int32(), "Int32"},       {26, DataType::uint32(), "UInt32"},
        {700, DataType::float32(), "Float32"},  {701, DataType::float64(), "Float64"},
        {1700, DataType::float64(), "Float64"}, {1082, DataType::date32(), "Date32"},
        {1083, DataType::utf8(), "String"},     {1114, kTs, "DateTime64(6, 'UTC')"},
        {1184, kTsUtc, "DateTime64(6, 'UTC')"}, {2950, DataType::utf8(), "UUID"},
    };
    for (const auto& c : cases) {
        auto m = source::postgres::map_oid(c.oid);
        ASSERT_TRUE(m) << c.oid;
        EXPECT_EQ(m->data_type, c.type) << c.oid;
        EXPECT_EQ(m->clickhouse_type, c.text) << c.oid;
    }
    for (uint32_t oid : {0u, 18u, 1184u + 1, 3614u /*tsvector*/, 1186u /*interval*/, 4294967295u})
        EXPECT_FALSE(source::postgres::map_oid(oid)) << oid;
}

// The values no watermark can stand on, as the server prints them; text that reads the same in
// another type is an ordinary value.
TEST(IsEndless, OnlyInfinitiesAndNaNOfTheirOwnTypes) {
    using source::postgres::is_endless;
    for (uint32_t oid : {1082u, 1114u, 1184u}) {
        EXPECT_TRUE(is_endless(oid, "infinity")) << oid;
        EXPECT_TRUE(is_endless(oid, "-infinity")) << oid;
        EXPECT_FALSE(is_endless(oid, "2024-01-01")) << oid;
        EXPECT_FALSE(is_endless(oid, "Infinity")) << oid;
    }
    for (uint32_t oid : {700u, 701u, 1700u}) {
        for (const char* text : {"Infinity", "-Infinity", "NaN"})
            EXPECT_TRUE(is_endless(oid, text)) << oid << " " << text;
        for (const char* text : {"1.5", "-1e+308", "infinity"})
            EXPECT_FALSE(is_endless(oid, text)) << oid << " " << text;
    }
    for (uint32_t oid : {25u, 1043u, 20u, 23u})
        for (const char* text : {"infinity", "Infinity", "NaN"})
            EXPECT_FALSE(is_endless(oid, text)) << oid << " " << text;
}

}  // namespace
}  // namespace brindlepot::types
