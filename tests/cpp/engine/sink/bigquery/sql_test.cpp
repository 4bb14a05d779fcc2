// Statement texts, job ids, table resources and the insertAll row conversion.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/error.hpp"
#include "engine/sink/bigquery/insert_all.hpp"
#include "engine/sink/bigquery/jobs.hpp"
#include "engine/sink/bigquery/merge.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "engine/sink/bigquery/state.hpp"
#include "engine/sink/factory.hpp"
#include "platform/arrow/builder.hpp"

namespace brindlepot::sink::bigquery {
namespace {

using arrow::DataType;
using nlohmann::json;

// Sets only name, Arrow type and nullability and leaves every other member at its default, so a
// test sets clickhouse_type or type_named afterwards only where it needs them.
ColumnType col(std::string name, DataType type, bool nullable = true) {
    ColumnType c;
    c.name = std::move(name);
    c.data_type = std::move(type);
    c.nullable = nullable;
    return c;
}

// quote_ident wraps a name in backticks and puts a backslash before each backtick and backslash
// inside, so a`b\c becomes `a\`b\\c`; table_path quotes project, dataset and table each on its own
// and joins them with dots.
TEST(BigQuerySql, QuotingOfIdentifiersAndStrings) {
    EXPECT_EQ(quote_ident("sales-2024"), "`sales-2024`");
    EXPECT_EQ(quote_ident("a`b\\c"), "`a\\`b\\\\c`");
    EXPECT_EQ(table_path("p", "d", "t`x"), "`p`.`d`.`t\\`x`");
    EXPECT_EQ(escape_bigquery_string("O'Neil\\"), "O\\'Neil\\\\");
    // escape_bigquery_string backslash-escapes a single quote, a backslash, a newline and a
    // carriage return, while the tab in this case passes through as a raw character.
    EXPECT_EQ(escape_bigquery_string("a\nb\rc\td"), "a\\nb\\rc\td");
}

// One name carrying a backtick, a backslash and a newline runs through every statement builder; q
// is its quoted identifier form, in which the newline also becomes the two characters \n.
TEST(BigQuerySql, HostileNamesInStatements) {
    const std::string name = "a`b\\c\nd";
    const std::string q = "`a\\`b\\\\c\\nd`";
    std::vector<ColumnType> cols{col("id", DataType::int64()), col(name, DataType::utf8())};
    // The swap empties the target and refills it from staging inside one transaction, and the
    // hostile name is quoted at each place it appears: target table, column list and SELECT list.
    EXPECT_EQ(build_swap_sql("p", "d", name, "s", cols),
              "BEGIN TRANSACTION; TRUNCATE TABLE `p`.`d`." + q + "; INSERT INTO `p`.`d`." + q +
                  " (`id`, " + q + ") SELECT `id`, " + q +
                  " FROM `p`.`d`.`s`; COMMIT TRANSACTION;");
    EXPECT_EQ(build_clone_sql("p", "d", "n", name), "CREATE TABLE `p`.`d`.`n` LIKE `p`.`d`." + q);
    // Arguments run project, dataset, state table, state key, destination table, watermark and row
    // count; as string literals the destination keeps its backtick raw while its backslash and
    // newline are escaped, and the watermark's carriage return becomes \r.
    EXPECT_EQ(build_persist_watermark_sql("p", "d", "_st", "k'\\", name, "w\r", 1),
              "INSERT INTO `p`.`d`.`_st` (source_table, dest_table, last_watermark, `rows`, "
              "run_ts) VALUES ('k\\'\\\\', 'a`b\\\\c\\nd', 'w\\r', 1, "
              "CURRENT_TIMESTAMP())");
    std::vector<std::string> keys{name};
    MergeOptions opts;
    opts.watermark = name;
    // With the name as the only key and no partition pruning, the bounds query holds one lo_0/hi_0
    // pair; FORMAT('%T', ...) has BigQuery return each bound as literal text that the merge can
    // paste back in.
    EXPECT_EQ(build_staging_bounds_sql("p", "d", "s", bounded_columns(keys, opts)),
              "SELECT FORMAT('%T', MIN(" + q + ")) AS lo_0, FORMAT('%T', MAX(" + q +
                  ")) AS hi_0 FROM `p`.`d`.`s`");
    StagingBounds bounds;
    bounds.set(name, "'a'", "'z'");
    // Bounds are stored as ready-made literal texts, 'a' and 'z' with their quotes, and go into
    // BETWEEN verbatim; staging rows are cut to one per key by ROW_NUMBER ordered by watermark
    // then _bp_read_order, both descending, and UPDATE SET lists only `id`, the one non-key
    // column.
    EXPECT_EQ(build_merge_sql("p", "d", "t", "s", keys, cols, opts, bounds),
              "MERGE INTO `p`.`d`.`t` T USING (SELECT * EXCEPT (_bp_row_num, `_bp_read_order`) "
              "FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY " +
                  q + " ORDER BY " + q +
                  " DESC, `_bp_read_order` DESC) AS _bp_row_num FROM `p`.`d`.`s`) WHERE "
                  "_bp_row_num = 1) S ON T." +
                  q + " = S." + q + " AND T." + q +
                  " BETWEEN 'a' AND 'z' WHEN MATCHED THEN UPDATE SET `id` = S.`id` WHEN NOT "
                  "MATCHED THEN INSERT (`id`, " +
                  q + ") VALUES (S.`id`, S." + q + ")");
}

// The table name's '-' and '.' each become '_' in the id, and the id ends in a run of digits after
// the last underscore.
TEST(BigQuerySql, JobIds) {
    const std::string id = unique_job_id("swap", "sales-2024.daily");
    EXPECT_TRUE(id.starts_with("brindlepot_swap_sales_2024_daily_")) << id;
    // The prefix "brindlepot_swap_sales_2024_daily_" is 33 characters (11 + 5 + 6 + 5 + 6), so
    // offset 33 is where the digit tail starts and every character from there on must be a digit.
    EXPECT_TRUE(std::all_of(id.begin() + 33, id.end(), ::isdigit)) << id;
    // The literal is split after the hex escapes so the b of "bla" is not read as another hex
    // digit of \xA1; the two non-ASCII bytes leave a single underscore in the id.
    EXPECT_TRUE(unique_job_id("merge",
                              "t\xC3\xA1"
                              "bla")
                    .starts_with("brindlepot_merge_t_bla_"));
}

TEST(BigQuerySql, SwapCloneAndState) {
    std::vector<ColumnType> cols{col("id", DataType::int64()), col("name", DataType::utf8())};
    EXPECT_EQ(build_swap_sql("p", "d", "t", "s", cols),
              "BEGIN TRANSACTION; TRUNCATE TABLE `p`.`d`.`t`; INSERT INTO `p`.`d`.`t` (`id`, "
              "`name`) SELECT `id`, `name` FROM `p`.`d`.`s`; COMMIT TRANSACTION;");
    EXPECT_EQ(build_clone_sql("p", "d", "n", "t"), "CREATE TABLE `p`.`d`.`n` LIKE `p`.`d`.`t`");
    // The latest state row for a source/destination pair is picked by run_ts DESC LIMIT 1, and the
    // source key's quote is escaped as \'.
    EXPECT_EQ(build_read_watermark_sql("p", "d", "_st", "O'Hare", "t"),
              "SELECT last_watermark FROM `p`.`d`.`_st` WHERE source_table = 'O\\'Hare' AND "
              "dest_table = 't' ORDER BY run_ts DESC LIMIT 1");
    // The row count goes in unquoted, here 0, and run_ts is filled by CURRENT_TIMESTAMP() on the
    // BigQuery side.
    EXPECT_EQ(build_persist_watermark_sql("p", "d", "_st", "k", "t", "2024-01-01", 0),
              "INSERT INTO `p`.`d`.`_st` (source_table, dest_table, last_watermark, `rows`, "
              "run_ts) VALUES ('k', 't', '2024-01-01', 0, CURRENT_TIMESTAMP())");
    // state_key wins over source_table, which wins over source_query: each field set below changes
    // the key to that field's value.
    TransferConfig cfg;
    cfg.source_query = "SELECT 1";
    EXPECT_EQ(state_row_key(cfg), "SELECT 1");
    cfg.source_table = "src";
    EXPECT_EQ(state_row_key(cfg), "src");
    cfg.state_key = "key";
    EXPECT_EQ(state_row_key(cfg), "key");
}

TEST(BigQuerySql, MergeStatements) {
    std::vector<ColumnType> cols{col("id", DataType::int64()), col("day", DataType::date32()),
                                 col("v", DataType::utf8())};
    std::vector<std::string> keys{"id"};
    MergeOptions opts;
    opts.prune_partition_by = "day";
    opts.watermark = "day";
    // Partition pruning and the watermark both name day, yet day is listed once, ahead of the key
    // id.
    EXPECT_EQ(bounded_columns(keys, opts), (std::vector<std::string>{"day", "id"}));
    // Each bounded column gets its own lo/hi pair numbered by its place in the list: day is 0 and
    // id is 1.
    EXPECT_EQ(build_staging_bounds_sql("p", "d", "s", bounded_columns(keys, opts)),
              "SELECT FORMAT('%T', MIN(`day`)) AS lo_0, FORMAT('%T', MAX(`day`)) AS hi_0, "
              "FORMAT('%T', MIN(`id`)) AS lo_1, FORMAT('%T', MAX(`id`)) AS hi_1 FROM `p`.`d`.`s`");
    StagingBounds bounds;
    bounds.set("day", "lo", "hi");
    bounds.set("id", "7", "42");
    // The {} slot holds the watermark's ORDER BY term, "`day` DESC, " when the watermark is a
    // destination column and empty otherwise, leaving _bp_read_order as the only order;
    // fmt::runtime is needed because this format string is not a compile-time constant.
    const std::string source =
        "(SELECT * EXCEPT (_bp_row_num, `_bp_read_order`) FROM (SELECT *, ROW_NUMBER() OVER "
        "(PARTITION BY `id` ORDER BY {}`_bp_read_order` DESC) AS _bp_row_num FROM `p`.`d`.`s`) "
        "WHERE _bp_row_num = 1)";
    // Each bounded column adds a target-side BETWEEN, day between lo and hi and id between 7 and
    // 42, with the texts pasted exactly as set; UPDATE SET lists day and v, every column but the
    // key.
    EXPECT_EQ(build_merge_sql("p", "d", "t", "s", keys, cols, opts, bounds),
              "MERGE INTO `p`.`d`.`t` T USING " +
                  fmt::format(fmt::runtime(source), "`day` DESC, ") +
                  " S ON T.`id` = S.`id` AND T.`day` BETWEEN lo AND hi AND T.`id` BETWEEN 7 AND "
                  "42 WHEN MATCHED THEN UPDATE SET `day` = S.`day`, `v` = S.`v` WHEN NOT MATCHED "
                  "THEN INSERT (`id`, `day`, `v`) VALUES (S.`id`, S.`day`, S.`v`)");
    opts.delete_stale_in_window = true;
    opts.watermark = "absent";
    // With delete_stale_in_window the key id leaves the bounded list, and a watermark naming no
    // column empties the ORDER BY slot.
    EXPECT_EQ(bounded_columns(keys, opts), (std::vector<std::string>{"day"}));
    // NOT MATCHED BY SOURCE deletes target rows that staging lacks, but only inside the same day
    // window lo to hi, so target rows outside the staged window stay.
    EXPECT_EQ(build_merge_sql("p", "d", "t", "s", keys, cols, opts, bounds),
              "MERGE INTO `p`.`d`.`t` T USING " + fmt::format(fmt::runtime(source), "") +
                  " S ON T.`id` = S.`id` AND T.`day` BETWEEN lo AND hi WHEN MATCHED THEN UPDATE "
                  "SET `day` = S.`day`, `v` = S.`v` WHEN NOT MATCHED THEN INSERT (`id`, `day`, "
                  "`v`) VALUES (S.`id`, S.`day`, S.`v`) WHEN NOT MATCHED BY SOURCE AND T.`day` "
                  "BETWEEN lo AND hi THEN DELETE");
    // Without a staged window the delete is skipped; only keys: no update clause.
    std::vector<ColumnType> only_key{col("id", DataType::int64())};
    EXPECT_EQ(build_merge_sql("p", "d", "t", "s", keys, only_key, opts, StagingBounds{}),
              "MERGE INTO `p`.`d`.`t` T USING " + fmt::format(fmt::runtime(source), "") +
                  " S ON T.`id` = S.`id` WHEN NOT MATCHED THEN INSERT (`id`) VALUES (S.`id`)");
    MergeOptions no_pruning;
    no_pruning.prune_key_range = false;
    // With prune_key_range off and no partition column, no column is bounded at all.
    EXPECT_TRUE(bounded_columns(keys, no_pruning).empty());
    // An empty key list is refused with EtlError.
    EXPECT_THROW(build_merge_sql("p", "d", "t", "s", {}, cols, opts, bounds), EtlError);
    opts.prune_partition_by.reset();
    // delete_stale_in_window still set but with no prune_partition_by is refused as well.
    EXPECT_THROW(build_merge_sql("p", "d", "t", "s", keys, cols, opts, bounds), EtlError);
}

// Returns the EtlError message from build_table, or "no error" when nothing is thrown, so a
// mismatch shows the actual text in the failure output.
std::string config_error(std::span<const ColumnType> cols, const TransferConfig& cfg) {
    try {
        build_table("p", "d", "t", cols, cfg);
    } catch (const EtlError& e) {
        return e.message();
    }
    return "no error";
}

TEST(BigQueryTables, TableResource) {
    TransferConfig cfg;
    // Clustering takes order_by and then the keys not already in it: x, y plus y, z gives x, y, z.
    cfg.order_by = {"x", "y"};
    cfg.key = {"y", "z"};
    cfg.partition_by = "day";
    // The plan's answer to an override: its type text, named; BigQuery takes any letter case.
    ColumnType named = col("name", DataType::utf8());
    // The override "bigNumeric" is written upper-cased as BIGNUMERIC in the schema.
    named.clickhouse_type = "bigNumeric";
    named.type_named = true;
    // The non-nullable day gets mode REQUIRED, date32 becomes DATE, and partitioning on it gives
    // timePartitioning of type DAY.
    std::vector<ColumnType> cols{col("day", DataType::date32(), false), named};
    EXPECT_EQ(
        build_table("p", "d", "t", cols, cfg).dump(),
        R"({"clustering":{"fields":["x","y","z"]},"schema":{"fields":[{"mode":"REQUIRED","name":"day","type":"DATE"},{"mode":"NULLABLE","name":"name","type":"BIGNUMERIC"}]},"tableReference":{"datasetId":"d","projectId":"p","tableId":"t"},"timePartitioning":{"field":"day","type":"DAY"}})");
    cfg.key = {"u", "v"};
    cfg.order_by = {"x", "y", "z"};
    // order_by x, y, z plus keys u, v makes 5 clustering fields, one over the limit of 4, and the
    // message lists them in that order.
    EXPECT_EQ(config_error(cols, cfg),
              "BigQuery clustering supports at most 4 columns; order_by + key together supplied 5 "
              "(x, y, z, u, v) — trim to at most 4");
    cfg.key.clear();
    // partition_by is matched with its case kept: "Day" does not find the column day.
    cfg.partition_by = "Day";
    EXPECT_EQ(config_error(cols, cfg),
              "partition_by 'Day' does not match any destination column — for a BigQuery "
              "destination this must be a bare column name, not a SQL expression like "
              "ClickHouse's");
    cfg.partition_by = "name";
    // A STRING column is refused as the partition column.
    EXPECT_EQ(config_error(cols, cfg),
              "partition_by column 'name' must be a DATE/DATETIME/TIMESTAMP column for a BigQuery "
              "destination");
    cfg.partition_by.reset();
    // An override that is not a BigQuery type name, here TEXT, is refused with the column named.
    cols[1].clickhouse_type = "TEXT";
    EXPECT_EQ(config_error(cols, cfg),
              "invalid BigQuery type override 'TEXT' for column 'name': expected a "
              "BigQuery type name like \"NUMERIC\" or \"BIGNUMERIC\"");
    std::vector<ColumnType> odd{col("t", DataType::timestamp(arrow::TimeUnit::Millisecond))};
    // A millisecond timestamp has no BigQuery type in build_table, so the call throws.
    EXPECT_THROW(build_table("p", "d", "t", odd, cfg), EtlError);
}

TEST(BigQueryTables, EvolvedFieldsMatchCaseInsensitively) {
    TransferConfig cfg;
    json existing = json::parse(R"([{"name":"ID","type":"INTEGER","mode":"REQUIRED"}])");
    std::vector<ColumnType> cols{col("id", DataType::int64()), col("n", DataType::utf8(), false)};
    std::vector<std::string> added;
    // The existing field ID is kept exactly as stored and matches the column id regardless of
    // case, so nothing is added for it; n, though declared non-nullable, is appended as NULLABLE
    // STRING and reported in added.
    EXPECT_EQ(
        build_evolved_fields(existing, cols, added).dump(),
        R"([{"mode":"REQUIRED","name":"ID","type":"INTEGER"},{"mode":"NULLABLE","name":"n","type":"STRING"}])");
    EXPECT_EQ(added, std::vector<std::string>{"n"});
}

// Each field becomes one JSON member; nlohmann::json keeps object members sorted by key, which is
// why the expected text is alphabetical and the repeated b shows up once.
TEST(InsertAllRows, ConversionTable) {
    using namespace arrow;
    std::vector<Field> fields;
    std::vector<Array> arrays;
    auto add = [&](std::string name, DataType t, Array a) {
        fields.emplace_back(std::move(name), std::move(t));
        arrays.push_back(std::move(a));
    };
    // Takes a builder by value and returns a one-row array holding v.
    auto prim = [](auto builder, auto v) {
        builder.append(v);
        return builder.finish();
    };
    add("b", DataType::boolean(), prim(BooleanBuilder(), true));
    add("i8", DataType::int8(), prim(Int8Builder(), int8_t{-5}));
    add("i32", DataType::int32(), prim(Int32Builder(), int32_t{-7}));
    // 64-bit integers go as digit texts: a reader holding JSON numbers as doubles rounds them.
    add("i64", DataType::int64(), prim(Int64Builder(), int64_t{9007199254740993}));
    add("i64min", DataType::int64(), prim(Int64Builder(), std::numeric_limits<int64_t>::min()));
    // UInt32 max still fits a JSON number exactly and goes as 4294967295, while UInt64 goes as
    // text even at the int64 maximum.
    add("u32", DataType::uint32(), prim(UInt32Builder(), std::numeric_limits<uint32_t>::max()));
    add("u64", DataType::uint64(),
        prim(UInt64Builder(), uint64_t{std::numeric_limits<int64_t>::max()}));
    add("f32", DataType::float32(), prim(Float32Builder(), 0.5f));
    // Non-finite floats become the texts "NaN", "Infinity" and "-Infinity"; finite ones stay JSON
    // numbers.
    add("f32inf", DataType::float32(), prim(Float32Builder(), -INFINITY));
    add("f64", DataType::float64(), prim(Float64Builder(), 0.1));
    add("nan", DataType::float64(), prim(Float64Builder(), std::nan("")));
    add("inf", DataType::float64(), prim(Float64Builder(), INFINITY));
    add("ninf", DataType::float64(), prim(Float64Builder(), -INFINITY));
    // One microsecond before the epoch gives 1969-12-31T23:59:59.999999; a zoned time stamp ends
    // in Z and the naive one has no suffix, both with six fraction digits.
    add("tz", DataType::timestamp_us("UTC"),
        prim(TimestampBuilder(DataType::timestamp_us("UTC")), int64_t{-1}));
    add("naive", DataType::timestamp_us(),
        prim(TimestampBuilder(DataType::timestamp_us()), int64_t{0}));
    // date32 counts days from 1970-01-01, so 19723 is 2024-01-01.
    add("d", DataType::date32(), prim(Date32Builder(), int32_t{19723}));
    add("bin", DataType::binary(), prim(BinaryBuilder(), std::string_view("\x01\x02\x03", 3)));
    add("s", DataType::utf8(), prim(StringBuilder(), std::string_view("x\"y")));
    // Decimal128(10, 3) holds -5 unscaled, which reads as -5 × 10^-3 and goes as the text
    // "-0.005".
    add("dec", DataType::decimal128(10, 3),
        prim(Decimal128Builder(DataType::decimal128(10, 3)), int128{-5}));
    Int64Builder nulls;
    nulls.append_null();
    // A null slot becomes JSON null.
    add("null", DataType::int64(), nulls.finish());
    add("b", DataType::boolean(), prim(BooleanBuilder(), false));  // a later field replaces
    auto batch = RecordBatch::make(make_schema(fields), arrays);
    EXPECT_EQ(
        batch_row_to_json(batch, 0).dump(),
        R"({"b":false,"bin":"AQID","d":"2024-01-01","dec":"-0.005","f32":0.5,"f32inf":"-Infinity","f64":0.1,"i32":-7,"i64":"9007199254740993","i64min":"-9223372036854775808","i8":-5,"inf":"Infinity","naive":"1970-01-01T00:00:00.000000","nan":"NaN","ninf":"-Infinity","null":null,"s":"x\"y","tz":"1969-12-31T23:59:59.999999Z","u32":4294967295,"u64":"9223372036854775807"})");

    // A UInt64 bound for a column that holds it whole goes as its digits, range unchecked.
    auto wide = RecordBatch::make(
        make_schema({Field("big", DataType::uint64()), Field("u64", DataType::uint64())}),
        {prim(UInt64Builder(), std::numeric_limits<uint64_t>::max()),
         prim(UInt64Builder(), uint64_t{5})});
    // The FieldColumn list binds big to a NUMERIC column, so 18446744073709551615 goes through
    // whole; u64, not listed, still goes as the text "5".
    const std::vector<FieldColumn> uint64s{{"big", "NUMERIC"}};
    EXPECT_EQ(batch_row_to_json(wide, 0, uint64s).dump(),
              R"({"big":"18446744073709551615","u64":"5"})");

    // Each case pairs a one-column batch with the exact message its conversion must throw; a
    // conversion that returns instead fails the test with that message.
    struct Refused {
        Field field;
        Array array;
        std::string message;
    };
    for (const auto& c : std::vector<Refused>{
             {Field("big", DataType::uint64()),
              prim(UInt64Builder(), uint64_t{std::numeric_limits<int64_t>::max()} + 1),
              "bigquery insertAll: value 9223372036854775808 of UInt64 column 'big' does not fit "
              "its INTEGER column whole; a NUMERIC, BIGNUMERIC or STRING column holds every value "
              "(type_overrides={\"big\": \"NUMERIC\"} for a table the run creates)"},
             {Field("t", DataType::timestamp(TimeUnit::Second)),
              prim(TimestampBuilder(DataType::timestamp(TimeUnit::Second)), int64_t{1}),
              "no BigQuery JSON conversion implemented for Arrow type Timestamp(Second, None)"},
         }) {
        auto odd = RecordBatch::make(make_schema({c.field}), {c.array});
        try {
            batch_row_to_json(odd, 0);
            ADD_FAILURE() << c.message;
        } catch (const EtlError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(InsertAllRows, Uint64TextColumnsFollowTheTableColumn) {
    using arrow::Field;
    const std::vector<Field> fields{
        Field("num", DataType::uint64()),  Field("Big", DataType::uint64()),
        Field("s", DataType::uint64()),    Field("int", DataType::uint64()),
        Field("gone", DataType::uint64()), Field("i64", DataType::int64())};
    const std::vector<google::SchemaField> table{{"num", "NUMERIC", {}},
                                                 {"big", "BIGNUMERIC", {}},
                                                 {"s", "STRING", {}},
                                                 {"int", "INTEGER", {}},
                                                 {"i64", "STRING", {}}};
    // Only UInt64 fields with a table column are kept, matched regardless of case and reported
    // under the field's own name: Big takes BIGNUMERIC from big, gone has no column and drops out,
    // and i64 drops out for not being UInt64 though the table has it.
    EXPECT_EQ(uint64_columns(fields, table),
              (std::vector<FieldColumn>{
                  {"num", "NUMERIC"}, {"Big", "BIGNUMERIC"}, {"s", "STRING"}, {"int", "INTEGER"}}));
}

TEST(BuildSink, BigQueryProjectFromConfigOrCredentials) {
    const std::string creds =
        R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})";
    BigQueryDestConfig cfg;
    cfg.credentials_json = creds;
    cfg.dataset_id = "ds";
    try {
        // authorized_user credentials carry no project here and cfg.project_id is unset, so
        // building the sink throws the message below.
        build_sink(DestinationConfig{cfg});
        ADD_FAILURE();
    } catch (const EtlError& e) {
        EXPECT_EQ(e.message(),
                  "bigquery project_id could not be resolved from credentials; pass project_id "
                  "explicitly");
    }
    // An explicit project_id is used over the credentials' quota_project_id.
    cfg.project_id = "given";
    cfg.credentials_json =
        R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r","quota_project_id":"other"})";
    SinkPtr sink = build_sink(DestinationConfig{cfg});
    auto* bq = dynamic_cast<BigQuerySink*>(sink.get());
    ASSERT_NE(bq, nullptr);
    EXPECT_EQ(bq->project_id(), "given");
    // namespace_name is the dataset id.
    EXPECT_EQ(sink->namespace_name(), "ds");
    EXPECT_TRUE(sink->is_bigquery() && sink->requires_staging_for_incremental() &&
                sink->requires_destination_evolution_for_full());
    // A default TransferConfig yields no chunk state.
    EXPECT_FALSE(sink->read_chunk_state(TransferConfig{}).has_value());
}

}  // namespace
}  // namespace brindlepot::sink::bigquery
