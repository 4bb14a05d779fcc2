// BigQuery table references and schema columns.
#include <gtest/gtest.h>

#include "engine/core/error.hpp"
#include "engine/source/bigquery/client.hpp"

using namespace brindlepot;
namespace bq = brindlepot::source::bigquery;

TEST(BqTableRef, Pieces) {
    // A two-part reference takes its project from the second argument, so "d.t" with default "p"
    // becomes project "p", dataset "d", table "t".
    EXPECT_EQ(bq::parse_table_ref("d.t", "p"), (bq::TableRef{"p", "d", "t"}));
    // With three parts the default project is ignored and the first part becomes the project.
    EXPECT_EQ(bq::parse_table_ref("x.d.t", "p"), (bq::TableRef{"x", "d", "t"}));
    // An empty part is accepted; only the number of dot-separated parts decides validity, so ".t"
    // keeps an empty dataset.
    EXPECT_EQ(bq::parse_table_ref(".t", "p"), (bq::TableRef{"p", "", "t"}));
    // "a..b" splits into three parts, so "a" is the project and the empty middle part is the
    // dataset.
    EXPECT_EQ(bq::parse_table_ref("a..b", "p"), (bq::TableRef{"a", "", "b"}));
    // One part, an empty string and four parts are all rejected. The padded input also has four
    // parts, so it fails on the count.
    for (const char* bad : {"t", "", "a.b.c.d", " a . b . c . d "}) {
        try {
            bq::parse_table_ref(bad, "p");
            // This is reached only when the bad reference did not throw.
            ADD_FAILURE() << bad;
        } catch (const EtlError& e) {
            EXPECT_EQ(e.kind(), EtlError::Kind::Config);
            // The message quotes the input verbatim, including any spaces, inside the fixed text.
            EXPECT_EQ(e.message(), std::string("invalid BigQuery table reference '") + bad +
                                       "'; expected 'dataset.table' or 'project.dataset.table'");
        }
    }
}

TEST(BqSchemaColumns, ModesKindsAndDecimals) {
    // Mode "REQUIRED" gives a non-nullable column. "REPEATED", "NULLABLE" and a missing mode all
    // give a nullable column, as the checks below show.
    auto cols = bq::columns_from_schema({{"id", "INT64", "REQUIRED"},
                                         {"tags", "STRING", "REPEATED"},
                                         {"big", "BIGNUMERIC", "NULLABLE"},
                                         {"n", "NUMERIC", std::nullopt},
                                         {"ts", "TIMESTAMP", std::nullopt}},
                                        TransferConfig{})
                    .columns;
    ASSERT_EQ(cols.size(), 5u);
    EXPECT_EQ(cols[0].name, "id");
    EXPECT_FALSE(cols[0].nullable);
    EXPECT_EQ(cols[0].source_type_code, 3u);
    EXPECT_EQ(cols[0].clickhouse_type, "Int64");
    EXPECT_EQ(cols[0].data_type, arrow::DataType::int64());
    EXPECT_TRUE(cols[1].nullable);
    EXPECT_EQ(cols[1].data_type, arrow::DataType::utf8());
    // BIGNUMERIC is read as float64 but still flagged as a source decimal, with a type code
    // different from NUMERIC's.
    EXPECT_EQ(cols[2].data_type, arrow::DataType::float64());
    EXPECT_EQ(cols[2].source_type_code, 11u);
    EXPECT_TRUE(cols[2].source_is_decimal);
    EXPECT_TRUE(cols[3].source_is_decimal);
    EXPECT_EQ(cols[3].source_type_code, 10u);
    EXPECT_FALSE(cols[4].source_is_decimal);
    // TIMESTAMP maps to a microsecond-precision UTC DateTime64 rather than to a decimal.
    EXPECT_EQ(cols[4].clickhouse_type, "DateTime64(6, 'UTC')");
}

TEST(BqSchemaColumns, UnmappedTypesFailTheWholeList) {
    struct Case {
        const char* type;
        const char* shown;
    } cases[] = {{"RECORD", "Record"},
                 {"STRUCT", "Struct"},
                 {"INTERVAL", "Interval"},
                 {"GEOGRAPHY", "Geography"},
                 {"RANGE", "Range"}};
    for (const auto& c : cases) {
        try {
            // The unsupported field sits between two supported ones, and with no selection the
            // whole call throws instead of returning the other two.
            bq::columns_from_schema({{"a", "STRING", std::nullopt},
                                     {"nested", c.type, "NULLABLE"},
                                     {"b", "INT64", std::nullopt}},
                                    TransferConfig{});
            ADD_FAILURE() << c.type;
        } catch (const EtlError& e) {
            ASSERT_EQ(e.kind(), EtlError::Kind::UnsupportedType);
            EXPECT_EQ(e.unsupported()->system, "BigQuery");
            // The error carries a display name for the type, such as "Record" for "RECORD", not
            // the raw type string.
            EXPECT_EQ(e.unsupported()->type_name, c.shown);
            EXPECT_EQ(e.unsupported()->column, "nested");
        }
    }
}

// A field of a type no mapping reads is skipped when the selection does not read it, whether
// include leaves it out or exclude names it; a field that is read keeps the refusal.
TEST(BqSchemaColumns, UnmappedFieldsTheSelectionDoesNotReadAreSkipped) {
    struct Case {
        const char* name;
        std::vector<std::string> include, exclude;
        std::vector<std::string> columns, skipped;  // none of either: refused
    };
    for (const auto& c : std::vector<Case>{
             {"excluded", {}, {"geo"}, {"id", "v"}, {"geo"}},
             {"left out of include", {"id"}, {}, {"id", "v"}, {"geo"}},
             {"included and excluded", {"id", "geo"}, {"geo"}, {"id", "v"}, {"geo"}},
             {"included", {"id", "geo"}, {}, {}, {}},
             {"no selection", {}, {}, {}, {}},
         }) {
        TransferConfig config;
        config.include = c.include;
        config.exclude = c.exclude;
        const std::vector<google::SchemaField> fields = {{"id", "INT64", std::nullopt},
                                                         {"geo", "GEOGRAPHY", std::nullopt},
                                                         {"v", "STRING", std::nullopt}};
        try {
            // Skipped fields are reported by name in skipped, while columns keeps the schema order
            // of the fields that are read.
            const bq::SchemaColumns got = bq::columns_from_schema(fields, config);
            std::vector<std::string> names;
            for (const auto& col : got.columns) names.push_back(col.name);
            EXPECT_EQ(names, c.columns) << c.name;
            EXPECT_EQ(got.skipped, c.skipped) << c.name;
        } catch (const EtlError& e) {
            // A refusal is acceptable only for the cases that expect no columns and no skipped
            // fields.
            EXPECT_TRUE(c.columns.empty()) << c.name << ": " << e.display();
            EXPECT_EQ(e.kind(), EtlError::Kind::UnsupportedType) << c.name;
        }
    }
}
