/*
 * Checks the tables that turn a source's column type into an Arrow DataType and a clickhouse_type
 * text. The tables cover numeric type ids through map_oid, MySQL column codes plus unsigned, bool
 * and binary flags through mysql::map_mysql_type, and BigQuery field types through
 * parse_bq_type_name, map_type, field_type_from_rest and field_type_name. Each test runs a table
 * of cases and streams the case's key after every assertion, so a failure names the row that
 * broke. Refusals are checked next to the accepted rows: an empty optional, or an EtlError with
 * its exact message.
 */
#include "engine/core/types.hpp"

#include <gtest/gtest.h>

#include "engine/core/error.hpp"

namespace brindlepot::types {
namespace {

using arrow::DataType;

// A microsecond timestamp zoned to "UTC". Every table that expects a zoned instant, and the text
// "DateTime64(6, 'UTC')", uses it.
const DataType kTsUtc = DataType::timestamp_us("UTC");
// The zone-less microsecond timestamp, which the tables pair with the text "DateTime64(6)".
const DataType kTs = DataType::timestamp_us();

// The Arrow type and the text are chosen independently. Id 17 gives binary bytes but the text
// "String", id 2950 gives utf8 but "UUID", and 1700 lands in float64.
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
        auto m = map_oid(c.oid);
        // ASSERT rather than EXPECT, because the two lines below dereference m and would touch an
        // empty optional if the id went unmapped.
        ASSERT_TRUE(m) << c.oid;
        EXPECT_EQ(m->data_type, c.type) << c.oid;
        EXPECT_EQ(m->clickhouse_type, c.text) << c.oid;
    }
    // 1184 + 1 sits next to a mapped id and is refused, so the mapping is an exact set of ids, not
    // a range. The ends 0 and 4294967295 are refused too.
    for (uint32_t oid : {0u, 18u, 1184u + 1, 3614u /*tsvector*/, 1186u /*interval*/, 4294967295u})
        EXPECT_FALSE(map_oid(oid)) << oid;
}

// The integer codes take is_unsigned to move to the unsigned type of the same width. as_bool turns
// code 1 into Bool and beats is_unsigned. binary picks binary() over utf8() for codes 15, 250,
// 252, 253 and 254 but not for 245. Codes 0, 5 and 246 land in Float64 whatever the flags say. A
// nullopt type marks a code that must be refused, and its text is never read.
TEST(MapMySqlType, EveryRow) {
    struct Case {
        uint8_t code;
        bool is_unsigned, as_bool, binary;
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
        auto m = mysql::map_mysql_type(c.code, c.is_unsigned, c.as_bool, c.binary);
        // Presence is compared first, so a code that maps when it should be refused (or the
        // reverse) stops here before *c.type dereferences a nullopt.
        ASSERT_EQ(m.has_value(), c.type.has_value()) << int(c.code);
        if (!m) continue;
        EXPECT_EQ(m->data_type, *c.type) << int(c.code);
        EXPECT_EQ(m->clickhouse_type, c.text) << int(c.code);
    }
}

// Declared names match in any letter case after trimming surrounding whitespace, including the
// no-break and ideographic spaces in the last row. Aliases parse to one canonical FieldType:
// "Int64" gives Integer, "float64" gives Float, "bool" gives Boolean, "Decimal" gives Numeric and
// "bigdecimal" gives Bignumeric.
TEST(ParseBqTypeName, AcceptedNamesAndRefusals) {
    using bigquery::FieldType;
    struct Case {
        const char* declared;
        FieldType type;
    };
    std::vector<Case> ok = {
        {"STRING", FieldType::String},
        {"bytes", FieldType::Bytes},
        {"INTEGER", FieldType::Integer},
        {"Int64", FieldType::Integer},
        {"FLOAT", FieldType::Float},
        {"float64", FieldType::Float},
        {"BOOLEAN", FieldType::Boolean},
        {"bool", FieldType::Boolean},
        {"TIMESTAMP", FieldType::Timestamp},
        {"date", FieldType::Date},
        {"TIME", FieldType::Time},
        {"DateTime", FieldType::Datetime},
        {" numeric ", FieldType::Numeric},
        {"Decimal", FieldType::Numeric},
        {"BIGNUMERIC", FieldType::Bignumeric},
        {"bigdecimal", FieldType::Bignumeric},
        {"json", FieldType::Json},
        {"\tSTRING\n", FieldType::String},
        {"\u00a0STRING\u3000", FieldType::String},
    };
    // The first argument is a column name that only appears in the error message.
    for (const auto& c : ok)
        EXPECT_EQ(bigquery::parse_bq_type_name("c", c.declared), c.type) << c.declared;

    struct Bad {
        const char* declared;
        const char* quoted;
    };
    std::vector<Bad> bad = {{"int", "INT"},
                            {"", ""},
                            {"  ", ""},
                            {"RECORD", "RECORD"},
                            {"geography", "GEOGRAPHY"},
                            {"str\u00e9ng", "STR\u00e9NG"}};
    for (const auto& b : bad) {
        try {
            bigquery::parse_bq_type_name("amount", b.declared);
            // Reached only if parsing returned, so a name that should be refused but was accepted
            // is recorded as a failure. An exception of any other type escapes the catch and fails
            // the test on its own.
            ADD_FAILURE() << b.declared;
        } catch (const EtlError& e) {
            EXPECT_EQ(e.kind(), EtlError::Kind::Config);
            // The message names the column and the quoted name, then lists the twelve accepted
            // canonical names.
            EXPECT_EQ(e.message(),
                      std::string("column 'amount': unsupported declared BigQuery type '") +
                          b.quoted +
                          "'; expected one of STRING, BYTES, INTEGER, FLOAT, BOOLEAN, "
                          "TIMESTAMP, DATE, TIME, DATETIME, NUMERIC, BIGNUMERIC, JSON");
        }
    }
}

// value_kind is shared by aliases (Integer and Int64 are both 3), but Numeric gets 10 while
// Decimal shares 11 with Bignumeric and Bigdecimal. Every numeric kind lands in float64, and Time
// goes as utf8 text.
TEST(BigQueryMapType, EveryRow) {
    using bigquery::FieldType;
    struct Case {
        FieldType type;
        DataType data_type;
        uint8_t kind;
        const char* text;
    };
    std::vector<Case> cases = {
        {FieldType::String, DataType::utf8(), 1, "String"},
        {FieldType::Json, DataType::utf8(), 1, "String"},
        {FieldType::Bytes, DataType::binary(), 2, "String"},
        {FieldType::Integer, DataType::int64(), 3, "Int64"},
        {FieldType::Int64, DataType::int64(), 3, "Int64"},
        {FieldType::Float, DataType::float64(), 4, "Float64"},
        {FieldType::Float64, DataType::float64(), 4, "Float64"},
        {FieldType::Boolean, DataType::boolean(), 5, "Bool"},
        {FieldType::Bool, DataType::boolean(), 5, "Bool"},
        {FieldType::Timestamp, kTsUtc, 6, "DateTime64(6, 'UTC')"},
        {FieldType::Date, DataType::date32(), 7, "Date32"},
        {FieldType::Time, DataType::utf8(), 8, "String"},
        {FieldType::Datetime, kTs, 9, "DateTime64(6)"},
        {FieldType::Numeric, DataType::float64(), 10, "Float64"},
        {FieldType::Decimal, DataType::float64(), 11, "Float64"},
        {FieldType::Bignumeric, DataType::float64(), 11, "Float64"},
        {FieldType::Bigdecimal, DataType::float64(), 11, "Float64"},
    };
    for (const auto& c : cases) {
        auto m = bigquery::map_type(c.type);
        // field_type_name serves only as the failure label.
        ASSERT_TRUE(m) << bigquery::field_type_name(c.type);
        EXPECT_EQ(m->data_type, c.data_type);
        EXPECT_EQ(m->value_kind, c.kind);
        EXPECT_EQ(m->clickhouse_type, c.text);
    }
    // Nested and interval types have no column mapping at all, so map_type returns an empty result
    // for them.
    for (auto t : {FieldType::Record, FieldType::Struct, FieldType::Interval})
        EXPECT_FALSE(bigquery::map_type(t)) << bigquery::field_type_name(t);
}

// field_type_from_rest accepts only the exact upper-case spelling, so "string" and "" are refused.
// field_type_name gives that spelling back, which keeps INT64 and INTEGER as distinct FieldTypes.
// GEOGRAPHY reads here even though parse_bq_type_name refuses it.
TEST(BigQueryFieldTypeNames, RestNamesRoundTrip) {
    for (const char* name : {"STRING", "INT64", "INTEGER", "BOOL", "RECORD", "STRUCT", "INTERVAL",
                             "BIGNUMERIC", "GEOGRAPHY"}) {
        auto t = bigquery::field_type_from_rest(name);
        ASSERT_TRUE(t) << name;
        EXPECT_EQ(bigquery::field_type_name(*t), name);
    }
    EXPECT_FALSE(bigquery::field_type_from_rest("string"));
    EXPECT_FALSE(bigquery::field_type_from_rest(""));
    // The canonical override names that declared aliases parse to.
    EXPECT_EQ(bigquery::field_type_name(bigquery::parse_bq_type_name("c", "int64")), "INTEGER");
    EXPECT_EQ(bigquery::field_type_name(bigquery::parse_bq_type_name("c", "decimal")), "NUMERIC");
    EXPECT_EQ(bigquery::field_type_name(bigquery::parse_bq_type_name("c", "bigdecimal")),
              "BIGNUMERIC");
}

}  // namespace
}  // namespace brindlepot::types
