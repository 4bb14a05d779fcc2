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
        {1083, DataType::utf8(), "String"},     {1114, kTs, "DateTime64(6)"},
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

}  // namespace
}  // namespace brindlepot::types
