#include <gtest/gtest.h>

#include "engine/bigquery/types.hpp"
#include "engine/core/error.hpp"

namespace brindlepot::types {
namespace {

using arrow::DataType;

const DataType kTsUtc = DataType::timestamp_us("UTC");
const DataType kTs = DataType::timestamp_us();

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
            ADD_FAILURE() << b.declared;
        } catch (const EtlError& e) {
            EXPECT_EQ(e.kind(), EtlError::Kind::Config);
            EXPECT_EQ(e.message(),
                      std::string("column 'amount': unsupported declared BigQuery type '") +
                          b.quoted +
                          "'; expected one of STRING, BYTES, INTEGER, FLOAT, BOOLEAN, "
                          "TIMESTAMP, DATE, TIME, DATETIME, NUMERIC, BIGNUMERIC, JSON");
        }
    }
}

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
        {FieldType::Datetime, kTs, 9, "DateTime64(6, 'UTC')"},
        {FieldType::Numeric, DataType::float64(), 10, "Float64"},
        {FieldType::Decimal, DataType::float64(), 11, "Float64"},
        {FieldType::Bignumeric, DataType::float64(), 11, "Float64"},
        {FieldType::Bigdecimal, DataType::float64(), 11, "Float64"},
    };
    for (const auto& c : cases) {
        for (bool nullable : {true, false}) {
            auto m = bigquery::column_type("c", c.type, nullable);
            ASSERT_TRUE(m) << bigquery::field_type_name(c.type);
            EXPECT_EQ(m->name, "c");
            EXPECT_EQ(m->data_type, c.data_type);
            EXPECT_EQ(m->source_type_code, c.kind);
            EXPECT_EQ(m->clickhouse_type, c.text);
            EXPECT_EQ(m->nullable, nullable);
            EXPECT_EQ(m->source_is_decimal, c.kind == 10 || c.kind == 11);
        }
    }
    for (auto t : {FieldType::Record, FieldType::Struct, FieldType::Interval})
        EXPECT_FALSE(bigquery::column_type("c", t, true)) << bigquery::field_type_name(t);
}

TEST(BigQueryTypeNames, DecimalsNumericCannotHoldTakeBignumeric) {
    // NUMERIC holds 29 digits before the point and 9 after.
    struct Case {
        int32_t precision, scale;
        std::string_view type;
    };
    for (const Case& c : std::vector<Case>{{38, 9, "NUMERIC"},
                                           {29, 0, "NUMERIC"},
                                           {9, 9, "NUMERIC"},
                                           {20, -2, "NUMERIC"},
                                           {38, 20, "BIGNUMERIC"},
                                           {10, 10, "BIGNUMERIC"},
                                           {38, 8, "BIGNUMERIC"},
                                           {30, 0, "BIGNUMERIC"},
                                           {38, 38, "BIGNUMERIC"}}) {
        const auto names = bigquery::type_names(DataType::decimal128(c.precision, c.scale));
        ASSERT_TRUE(names);
        EXPECT_EQ(names->schema, c.type) << c.precision << ", " << c.scale;
        EXPECT_EQ(names->sql, c.type) << c.precision << ", " << c.scale;
    }
}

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
