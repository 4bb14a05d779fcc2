/*
 * Checks map_mysql_type against a table of wire type codes. Each row gives a code with its
 * unsigned, boolean and binary flags, plus the Arrow type and ClickHouse type text it must map to,
 * or no mapping at all. The loop asserts that a mapping is present first, and compares the two
 * types only for codes that map.
 */
#include <gtest/gtest.h>

#include "engine/core/error.hpp"
#include "engine/source/mysql/types.hpp"

namespace brindlepot::types {
namespace {

using arrow::DataType;

// Microsecond timestamp in UTC, expected of every code whose ClickHouse text is DateTime64(6,
// 'UTC').
const DataType kTsUtc = DataType::timestamp_us("UTC");
const DataType kTs = DataType::timestamp_us();

// The rows show which flags each code heeds. Code 1 with the boolean flag is Bool, whatever the
// unsigned flag says. The unsigned flag picks the unsigned integer types, but code 246 ignores it.
// The binary flag turns text into bytes only for the codes that heed it (not 245), and code 16 is
// bytes without the flag. utf8 and binary both report "String".
TEST(MapMySqlType, EveryRow) {
    struct Case {
        uint8_t code;
        bool is_unsigned, as_bool, binary;
        // nullopt means the code must map to nothing, and the text is then unused.
        std::optional<DataType> type;
        const char* text;
    };
    std::vector<Case> cases = {
        {0, false, false, false, DataType::float64(), "Float64"},
        {5, false, false, false, DataType::float64(), "Float64"},
        {246, true, false, false, DataType::float64(), "Float64"},
        {1, false, false, false, DataType::int8(), "Int8"},
        {1, true, false, false, DataType::uint8(), "UInt8"},
        {1, false, true, false, DataType::boolean(), "Bool"},
        {1, true, true, false, DataType::boolean(), "Bool"},  // bool wins over unsigned
        {2, false, false, false, DataType::int16(), "Int16"},
        {2, true, false, false, DataType::uint16(), "UInt16"},
        {13, false, false, false, DataType::int16(), "Int16"},  // YEAR like SHORT
        {13, true, false, false, DataType::uint16(), "UInt16"},
        {3, false, false, false, DataType::int32(), "Int32"},
        {3, true, false, false, DataType::uint32(), "UInt32"},
        {9, false, false, false, DataType::int32(), "Int32"},
        {9, true, false, false, DataType::uint32(), "UInt32"},
        {8, false, false, false, DataType::int64(), "Int64"},
        {8, true, false, false, DataType::uint64(), "UInt64"},
        {4, false, false, false, DataType::float32(), "Float32"},
        {7, false, false, false, kTsUtc, "DateTime64(6, 'UTC')"},
        {12, false, false, false, kTsUtc, "DateTime64(6, 'UTC')"},
        {17, false, false, false, kTsUtc, "DateTime64(6, 'UTC')"},
        {18, false, false, false, kTsUtc, "DateTime64(6, 'UTC')"},
        {10, false, false, false, DataType::date32(), "Date32"},
        {14, false, false, false, DataType::date32(), "Date32"},
        {11, false, false, false, DataType::utf8(), "String"},
        {19, false, false, false, DataType::utf8(), "String"},
        {16, false, false, false, DataType::binary(), "String"},
        {249, false, false, false, DataType::utf8(), "String"},
        {250, false, false, true, DataType::binary(), "String"},
        {251, false, false, false, DataType::utf8(), "String"},
        {252, false, false, true, DataType::binary(), "String"},
        {252, false, false, false, DataType::utf8(), "String"},
        {245, false, false, true, DataType::utf8(), "String"},  // JSON is text
        {247, false, false, false, DataType::utf8(), "String"},
        {248, false, false, false, DataType::utf8(), "String"},
        {15, false, false, false, DataType::utf8(), "String"},
        {253, false, false, false, DataType::utf8(), "String"},
        {254, false, false, false, DataType::utf8(), "String"},
        // VARBINARY / BINARY: the binary character set keeps the bytes as bytes.
        {15, false, false, true, DataType::binary(), "String"},
        {253, false, false, true, DataType::binary(), "String"},
        {254, false, false, true, DataType::binary(), "String"},
        {6, false, false, false, std::nullopt, ""},
        {20, false, false, false, std::nullopt, ""},
        {100, false, false, false, std::nullopt, ""},
        {244, false, false, false, std::nullopt, ""},
        {255, false, false, false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto m = source::mysql::map_mysql_type(c.code, c.is_unsigned, c.as_bool, c.binary);
        // ASSERT ends the test on a presence mismatch, so *c.type below is only read when both
        // sides hold a type. int() prints the uint8_t code as a number rather than as a character.
        ASSERT_EQ(m.has_value(), c.type.has_value()) << int(c.code);
        // Unmapped codes have nothing more to compare.
        if (!m) continue;
        EXPECT_EQ(m->data_type, *c.type) << int(c.code);
        EXPECT_EQ(m->clickhouse_type, c.text) << int(c.code);
    }
}

}  // namespace
}  // namespace brindlepot::types
