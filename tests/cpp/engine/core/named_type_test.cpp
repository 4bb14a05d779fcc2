#include "engine/core/named_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brindlepot {
namespace {

using arrow::DataType;

ColumnType source(DataType type, bool decimal = false, std::string own = "") {
    ColumnType c;
    c.name = "c";
    c.data_type = std::move(type);
    c.source_is_decimal = decimal;
    c.clickhouse_type = std::move(own);
    return c;
}

// Every source kind against the named types a destination column may have: the type the values
// are read as, or none where the named type cannot hold every value.
TEST(NamedType, WhatEachSourceIsReadAs) {
    struct Case {
        ColumnType source;
        std::string named;
        bool bq;
        std::optional<DataType> read;
    };
    const DataType i32 = DataType::int32(), i64 = DataType::int64(), u64 = DataType::uint64(),
                   f32 = DataType::float32(), f64 = DataType::float64(), text = DataType::utf8(),
                   bytes = DataType::binary(), day = DataType::date32(),
                   naive = DataType::timestamp_us(), utc = DataType::timestamp_us("UTC");
    const ColumnType int4 = source(i32), int8 = source(i64), uint8 = source(u64),
                     real = source(f32), dbl = source(f64), txt = source(text),
                     blob = source(bytes), date = source(day), ts = source(naive),
                     uuid = source(text, false, "UUID"), dec = source(f64, true);
    const std::nullopt_t refused = std::nullopt;
    const std::vector<Case> cases = {
        // Integers: wider ones, floats that hold them exactly, decimals with the digits, texts.
        {int4, "Int64", false, i32},
        {int4, "Nullable(Int32)", false, i32},
        {int4, "LowCardinality(Nullable(Int64))", false, i32},
        {int4, "Int16", false, refused},
        {int4, "UInt64", false, refused},
        {uint8, "Int64", false, refused},
        {uint8, "UInt64", false, u64},
        {uint8, "Int128", false, u64},
        {int8, "Float64", false, refused},
        {int4, "Float64", false, i32},
        {int4, "Float32", false, refused},
        {int8, "Decimal(38, 19)", false, i64},
        {int8, "Decimal(20, 2)", false, refused},
        {int8, "String", false, i64},
        {int8, "Bool", false, refused},
        {int8, "Date", false, refused},
        {uint8, "NUMERIC", true, u64},
        {uint8, "STRING", true, u64},
        {uint8, "INT64", true, u64},
        {int8, "FLOAT64", true, refused},
        // Floats: as wide or wider, or texts.
        {real, "Float64", false, f32},
        {dbl, "Float32", false, refused},
        {dbl, "String", false, f64},
        {dbl, "Decimal(38, 10)", false, refused},
        {dbl, "Int64", false, refused},
        {dbl, "INT64", true, refused},
        {dbl, "STRING", true, f64},
        {real, "STRING", true, f32},
        // Decimals: their Decimal(P, S), a double.
        {dec, "Decimal(10, 2)", false, DataType::decimal128(10, 2)},
        {dec, "Float64", false, f64},
        {dec, "String", false, refused},
        {dec, "NUMERIC", true, DataType::decimal128(38, 9)},
        {dec, "BIGNUMERIC(38, 20)", true, DataType::decimal128(38, 20)},
        {dec, "BIGNUMERIC", true, text},
        {dec, "BIGNUMERIC(76, 38)", true, text},
        {dec, "STRING", true, text},
        {dec, "FLOAT", true, f64},
        // Texts only as texts (a JSON or TIME text BigQuery parses itself); bytes as bytes.
        {txt, "LowCardinality(String)", false, text},
        {txt, "Int64", false, refused},
        {txt, "Date", false, refused},
        {txt, "Enum8('a' = 1)", false, refused},
        {uuid, "UUID", false, text},
        // A UUID and a FixedString(N) hold some texts, checked value by value; a uuid source is
        // its 16 bytes or its text of 36.
        {txt, "UUID", false, text},
        {txt, "Nullable(FixedString(3))", false, text},
        {blob, "FixedString(16)", false, bytes},
        {uuid, "FixedString(16)", false, bytes},
        {uuid, "FixedString(36)", false, text},
        {uuid, "FixedString(20)", false, refused},
        {txt, "UUID", true, refused},
        {blob, "UUID", false, refused},
        {txt, "JSON", true, text},
        {txt, "TIME", true, text},
        {txt, "BYTES", true, refused},
        {blob, "String", false, bytes},
        {blob, "BYTES", true, bytes},
        {blob, "STRING", true, refused},
        // Dates as dates; an instant is no date, nor a date an instant.
        {date, "Date", false, day},
        {date, "Date32", false, day},
        {date, "DateTime", false, refused},
        {date, "String", false, day},
        {date, "DATE", true, day},
        {date, "STRING", true, day},
        {date, "TIMESTAMP", true, refused},
        {ts, "DateTime64(3, 'UTC')", false, naive},
        {ts, "TIMESTAMP(3)", false, naive},
        {ts, "Date", false, refused},
        {ts, "TIMESTAMP", true, utc},
        {ts, "DATETIME", true, naive},
        {ts, "DATE", true, refused},
        {ts, "STRING", true, naive},
        {source(utc), "STRING", true, utc},
        {source(utc), "Date", false, refused},
        {source(DataType::boolean()), "UInt8", false, DataType::boolean()},
        {source(DataType::boolean()), "INT64", true, refused},
        // A TINYINT is MySQL's boolean: read as one; a wider integer is none.
        {source(DataType::int8()), "Bool", false, DataType::boolean()},
        {source(DataType::uint8()), "Nullable(Bool)", false, DataType::boolean()},
        {source(DataType::int16()), "Bool", false, refused},
        {source(DataType::int8()), "BOOL", true, refused},
    };
    for (const auto& c : cases) {
        const named::NamedType n =
            c.bq ? named::bigquery_type(c.named) : named::clickhouse_type(c.named);
        const named::Verdict v = named::read_as(c.source, n, c.bq);
        const auto* reading = std::get_if<named::Reading>(&v);
        if (!c.read) {
            EXPECT_EQ(reading, nullptr) << c.named << " for " << c.source.data_type.to_string();
            continue;
        }
        ASSERT_NE(reading, nullptr) << c.named << " for " << c.source.data_type.to_string() << ": "
                                    << std::get<std::string>(v);
        EXPECT_EQ(reading->data_type, *c.read) << c.named;
    }
}

// What a ClickHouse column holds of the values it is read for: coarser instants (floored to its
// precision), a zone a naive source's wall clocks are placed in (its own, or the server's where it
// names none), the range of DateTime64(9), the texts of a UUID and a FixedString(N).
TEST(NamedType, WhatTheColumnHoldsOfTheValues) {
    struct Case {
        DataType source;
        std::string named;
        ValueFit fit;
        DateRange dates = DateRange::Destination;
    };
    const DataType naive = DataType::timestamp_us(), utc = DataType::timestamp_us("UTC");
    const auto step = [](std::int64_t micros, std::string zone = "", bool server = false) {
        ValueFit f;
        f.micros_step = micros;
        f.zone = std::move(zone);
        f.server_zone = server;
        return f;
    };
    const auto texts = [](std::uint32_t max_bytes, bool uuid) {
        ValueFit f;
        f.max_bytes = max_bytes;
        f.uuid = uuid;
        return f;
    };
    const std::vector<Case> cases = {
        {utc, "DateTime64(6, 'UTC')", step(1)},
        {utc, "DateTime64(3, 'Asia/Kolkata')", step(1000)},
        {utc, "DateTime64(0)", step(1000000)},
        {utc, "DateTime", step(1000000), DateRange::ClickHouseDateTime},
        {utc, "DateTime64(9)", step(1), DateRange::ClickHouseDateTime64Nanos},
        {utc, "Nullable(DateTime64(7))", step(1)},
        {naive, "DateTime64(6, 'Asia/Kolkata')", step(1, "Asia/Kolkata")},
        {naive, "DateTime('Europe/Berlin')", step(1000000, "Europe/Berlin"),
         DateRange::ClickHouseDateTime},
        {naive, "DateTime64(5)", step(10, "", true)},
        {naive, "DateTime64(9, 'UTC')", step(1, "UTC"), DateRange::ClickHouseDateTime64Nanos},
        {DataType::utf8(), "UUID", texts(0, true)},
        {DataType::utf8(), "LowCardinality(FixedString(4))", texts(4, false)},
        {DataType::binary(), "FixedString(2)", texts(2, false)},
        {DataType::utf8(), "String", texts(0, false)},
    };
    for (const auto& c : cases) {
        const named::Verdict v =
            named::read_as(source(c.source), named::clickhouse_type(c.named), false);
        const auto* reading = std::get_if<named::Reading>(&v);
        ASSERT_NE(reading, nullptr) << c.named << ": " << std::get<std::string>(v);
        EXPECT_EQ(reading->fit, c.fit) << c.named << " for " << c.source.to_string();
        EXPECT_EQ(reading->dates, c.dates) << c.named;
    }
    // A zone the engine cannot load holds no wall clock; an instant shows in it as it is.
    const named::NamedType mars = named::clickhouse_type("DateTime64(6, 'Mars/Olympus')");
    EXPECT_EQ(std::get<std::string>(named::read_as(source(naive), mars, false)),
              "its time zone 'Mars/Olympus' is none the engine knows, so the source's wall clocks "
              "cannot be placed in it");
    EXPECT_TRUE(std::holds_alternative<named::Reading>(named::read_as(source(utc), mars, false)));
}

// Into BigQuery a decimal read as its text is held to what the named type holds: every digit
// for STRING, BIGNUMERIC's 38 decimals and range, a wide BIGNUMERIC(P, S)'s scale and integer
// digits.
TEST(NamedType, DecimalTextsKeepWhatTheNamedTypeHolds) {
    const ColumnType dec = source(DataType::float64(), true);
    struct Case {
        std::string named;
        decimal::TextForm form;
    };
    for (const Case& c : std::vector<Case>{{"STRING", decimal::kEveryDigit},
                                           {"bignumeric", decimal::kBignumericText},
                                           {"BIGDECIMAL", decimal::kBignumericText},
                                           {"BIGNUMERIC(76, 38)", {38, 38, false}},
                                           {"BIGNUMERIC(48, 10)", {10, 38, false}}}) {
        const named::Verdict v = named::read_as(dec, named::bigquery_type(c.named), true);
        const auto* reading = std::get_if<named::Reading>(&v);
        ASSERT_NE(reading, nullptr) << c.named;
        EXPECT_EQ(reading->data_type, DataType::utf8()) << c.named;
        EXPECT_EQ(reading->decimal_text, c.form) << c.named;
    }
    // An integer has 38 integer digits in a BIGNUMERIC, P - S in a BIGNUMERIC(P, S).
    const ColumnType int8 = source(DataType::int64());
    EXPECT_TRUE(std::holds_alternative<named::Reading>(
        named::read_as(int8, named::bigquery_type("BIGNUMERIC"), true)));
    EXPECT_TRUE(std::holds_alternative<std::string>(
        named::read_as(int8, named::bigquery_type("BIGNUMERIC(20, 5)"), true)));
}

// The names ClickHouse reads, with their wrappers, aliases and parameters; BigQuery's too.
TEST(NamedType, ReadsTheNamesAsTheDestinationDoes) {
    using F = named::Family;
    const named::NamedType lc = named::clickhouse_type(" LowCardinality(Nullable(String)) ");
    EXPECT_EQ(lc.family, F::Text);
    EXPECT_TRUE(lc.nullable && lc.low_cardinality);
    EXPECT_EQ(lc.text, "String");
    const named::NamedType dt = named::clickhouse_type("Nullable(DateTime64(3, 'Asia/Tokyo'))");
    EXPECT_EQ(dt.family, F::Timestamp);
    EXPECT_EQ(dt.precision, 3);
    EXPECT_EQ(dt.zone, "Asia/Tokyo");
    EXPECT_EQ(named::clickhouse_type("datetime").dates, DateRange::ClickHouseDateTime);
    EXPECT_EQ(named::clickhouse_type("DateTime('UTC')").zone, "UTC");
    EXPECT_EQ(named::clickhouse_type("date").dates, DateRange::ClickHouseDate);
    EXPECT_EQ(named::clickhouse_type("Date32").dates, DateRange::Destination);
    const named::NamedType bigint = named::clickhouse_type("bigint");
    EXPECT_EQ(std::tuple(bigint.family, bigint.bits, bigint.is_signed),
              std::tuple(F::Integer, 64, true));
    EXPECT_EQ(named::clickhouse_type("REAL").bits, 32);
    EXPECT_EQ(named::clickhouse_type("FixedString(16)").family, F::FixedString);
    EXPECT_EQ(named::clickhouse_type("Strng").family, F::Other);
    const named::NamedType d = named::clickhouse_type("Decimal64(4)");
    EXPECT_EQ(std::tuple(d.family, d.precision, d.scale), std::tuple(F::Decimal, 18, 4));

    const named::NamedType numeric = named::bigquery_type("numeric(20, 5)");
    EXPECT_EQ(std::tuple(numeric.family, numeric.precision, numeric.scale),
              std::tuple(F::Decimal, 20, 5));
    EXPECT_FALSE(named::bigquery_type("NUMERIC(30, 0)").fault.empty());
    EXPECT_EQ(named::bigquery_type("bignumeric").precision, 0);
    EXPECT_EQ(named::bigquery_type("INTEGER").bits, 64);
    EXPECT_TRUE(named::bigquery_type("DATETIME").naive);
    EXPECT_EQ(named::bigquery_type("GEOGRAPHY").family, F::Other);
}

}  // namespace
}  // namespace brindlepot
