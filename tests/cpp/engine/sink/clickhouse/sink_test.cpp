// ClickHouseSink against the Node stand-in, which decodes what we send with npm apache-arrow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "engine/core/error.hpp"
#include "engine/sink/clickhouse/insert_body.hpp"
#include "engine/sink/clickhouse/sink.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "standin.hpp"

using namespace brindlepot;
using namespace std::chrono_literals;
using nlohmann::json;
using sink::clickhouse::ClickHouseSink;
using testing_ch::StandIn;

namespace {

const std::string kDb = "analytics";

ClickHouseConfig config(InsertCompression compression = InsertCompression::None) {
    ClickHouseConfig c;
    c.url = StandIn::get().url();
    c.database = kDb;
    c.user = testing_ch::kUser;
    c.password = testing_ch::kPassword;
    c.compression = compression;
    return c;
}

ColumnType col(std::string name, std::string ch_type, arrow::DataType type, bool nullable) {
    ColumnType c;
    c.name = std::move(name);
    c.clickhouse_type = std::move(ch_type);
    c.data_type = std::move(type);
    c.nullable = nullable;
    return c;
}

arrow::SchemaPtr schema_of(const std::vector<ColumnType>& cols) {
    std::vector<arrow::Field> fields;
    for (const auto& c : cols) fields.push_back(arrow::Field{c.name, c.data_type, c.nullable, {}});
    return arrow::make_schema(std::move(fields));
}

// id Int64 not null, note Nullable(String): rows id = first.., note "n<id>" or NULL every third.
std::vector<ColumnType> simple_columns() {
    return {col("id", "Int64", arrow::DataType::int64(), false),
            col("note", "String", arrow::DataType::utf8(), true)};
}

arrow::RecordBatch simple_batch(const arrow::SchemaPtr& schema, int64_t first, int64_t n) {
    arrow::Int64Builder ids;
    arrow::StringBuilder notes;
    for (int64_t i = first; i < first + n; ++i) {
        ids.append(i);
        if (i % 3 == 0) {
            notes.append_null();
        } else {
            notes.append("n" + std::to_string(i));
        }
    }
    return arrow::RecordBatch::make(schema, {ids.finish(), notes.finish()});
}

// The session id a deduplication token "{session id}-{n}" starts with.
std::string session_of(const std::string& token) { return token.substr(0, token.rfind('-')); }

TransferConfig transfer(const std::string& dest) {
    TransferConfig t;
    t.dest_table = dest;
    t.source_table = "public.src";
    return t;
}

// Captures the WARN lines of the destination's log target.
class WarnCapture {
  public:
    WarnCapture() {
        log::Subscriber s;
        s.filter = *log::Filter::parse("brindlepot_core::sink::clickhouse=warn");
        s.color = false;
        s.write = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        log::replace_for_testing(std::move(s));
    }
    ~WarnCapture() { log::replace_for_testing(std::nullopt); }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        const std::string marker = "brindlepot_core::sink::clickhouse: ";
        for (const auto& l : lines_) {
            auto at = l.find(marker);
            std::string m = at == std::string::npos ? l : l.substr(at + marker.size());
            while (!m.empty() && m.back() == '\n') m.pop_back();
            out.push_back(m);
        }
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

template <class F>
EtlError expect_etl_error(F&& f) {
    try {
        f();
    } catch (const EtlError& e) {
        return e;
    }
    ADD_FAILURE() << "no EtlError thrown";
    return EtlError::other("none");
}

class ClickHouseSinkTest : public ::testing::Test {
  protected:
    void SetUp() override { StandIn::get().reset(); }
    const StandIn& server() { return StandIn::get(); }

    // A sink whose waits between attempts are recorded instead of slept.
    ClickHouseSink waiting_sink(ClickHouseConfig c) {
        std::lock_guard lock(waits_mutex_);
        waits_.clear();
        return ClickHouseSink(std::move(c), [this](std::chrono::nanoseconds d, std::stop_token) {
            std::lock_guard lock(waits_mutex_);
            waits_.push_back(d);
        });
    }
    std::vector<std::chrono::nanoseconds> waits() {
        std::lock_guard lock(waits_mutex_);
        return waits_;
    }

  private:
    std::mutex waits_mutex_;
    std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace

// Walks one table through its whole lifecycle: create, clone, fill the clone, swap, evolve,
// promote by insert-select, drop, and count. Each step is checked against the table JSON that
// StandIn keeps and against the statements it logged.
TEST_F(ClickHouseSinkTest, CreateEvolveExchangeCountDrop) {
    ClickHouseSink sink(config());
    auto cols = simple_columns();
    auto schema = schema_of(cols);
    TransferConfig t = transfer("events");

    EXPECT_FALSE(sink.table_exists("events"));
    sink.create_table("events", cols, t);
    EXPECT_TRUE(sink.table_exists("events"));
    // server().table returns the table as JSON, with its "columns" (name and type), "engine" and
    // "rows". The checks below show that a nullable column is declared as Nullable(T) and that a
    // non-nullable one keeps its plain type.
    auto created = server().table(kDb, "events");
    EXPECT_EQ(created["columns"][0]["type"], "Int64");
    EXPECT_EQ(created["columns"][1]["type"], "Nullable(String)");
    EXPECT_EQ(created["engine"], "MergeTree");

    // The clone gets the same structure but none of the rows, so the five rows go only into
    // events_tmp and events still counts 0.
    sink.clone_table_structure("events_tmp", "events");
    EXPECT_GT(sink.insert_batches("events_tmp", schema, {simple_batch(schema, 1, 5)}), 0u);
    EXPECT_EQ(sink.current_row_count("events"), 0u);
    // After the swap, events holds the five rows and events_tmp counts 0. So events_tmp still
    // exists and holds what events held before, which is why cloning onto it again fails on the
    // server.
    sink.atomic_swap("events", "events_tmp", cols);
    EXPECT_EQ(sink.current_row_count("events"), 5u);
    EXPECT_EQ(sink.current_row_count("events_tmp"), 0u);
    // A second clone onto an existing table is the server's error.
    auto clash = expect_etl_error([&] { sink.clone_table_structure("events_tmp", "events"); });
    EXPECT_EQ(clash.kind(), EtlError::Kind::ClickHouse);
    EXPECT_TRUE(
        clash.display().starts_with("clickhouse error: HTTP 500 Internal Server Error: "
                                    "Code: 57."))
        << clash.display();

    // Evolution: live column ID does not satisfy wanted id (names compare exactly).
    auto wider = cols;
    // seen_at is declared not nullable, yet the evolved table types it Nullable(DateTime64(6,
    // 'UTC')). The row already present reads NULL there, so an added column never needs a value
    // for old rows.
    wider.push_back(
        col("seen_at", "DateTime64(6, 'UTC')", arrow::DataType::timestamp_us("UTC"), false));
    EXPECT_EQ(sink.add_missing_columns("events", wider, t), std::vector<std::string>{"seen_at"});
    auto evolved = server().table(kDb, "events");
    EXPECT_EQ(evolved["columns"][2]["type"], "Nullable(DateTime64(6, 'UTC'))");
    EXPECT_EQ(evolved["rows"][0][2], nullptr);
    // The table made by this create is wiped by the reset that follows. Only the one-column table
    // named ID is left for the next checks.
    server().reset();
    ClickHouseSink fresh(config());
    fresh.create_table("events", cols, t);
    server().reset();
    std::vector<ColumnType> upper = {col("ID", "Int64", arrow::DataType::int64(), false)};
    fresh.create_table("events", upper, t);
    // Names compare exactly, so ID does not count as id. Both id and note are added. The repeat
    // call finds nothing missing, and its last statement is the system.columns lookup, so no ALTER
    // is sent.
    EXPECT_EQ(fresh.add_missing_columns("events", cols, t),
              (std::vector<std::string>{"id", "note"}));
    EXPECT_EQ(fresh.add_missing_columns("events", cols, t), std::vector<std::string>{});
    auto stmts = server().statements();
    ASSERT_FALSE(stmts.empty());
    EXPECT_EQ(stmts.back(),
              "SELECT name FROM system.columns WHERE database = 'analytics' AND table = 'events'");

    // Promotion by insert-select names the destination's columns on both sides.
    fresh.create_table("stage", cols, t);
    fresh.insert_batches("stage", schema, {simple_batch(schema, 10, 3)});
    fresh.insert_select("events", "stage", cols);
    EXPECT_EQ(fresh.current_row_count("events"), 3u);
    auto promoted = server().table(kDb, "events");
    // ID was never filled: it holds its type's default.
    EXPECT_EQ(promoted["rows"][0], (json{"0", "10", "n10"}));

    // Dropping an absent table must not throw, so a cleanup that runs twice is harmless.
    fresh.drop_table("stage");
    fresh.drop_table("stage");  // a missing table is no error
    EXPECT_FALSE(fresh.table_exists("stage"));
    // With the log cleared, counting a missing table sends only the EXISTS query and returns
    // nullopt, rather than running a count that the server would refuse.
    server().reset();
    EXPECT_EQ(fresh.current_row_count("stage"), std::nullopt);
    EXPECT_EQ(server().statements(), std::vector<std::string>{"EXISTS TABLE `analytics`.`stage`"});
    EXPECT_EQ(fresh.namespace_name(), "analytics");
    EXPECT_FALSE(fresh.is_bigquery());
    EXPECT_FALSE(fresh.requires_staging_for_incremental());
    EXPECT_FALSE(fresh.requires_destination_evolution_for_full());
}

// The state key holds a quote, so the key must be quoted to reach the row and come back intact
// (rows[0][0] below).
TEST_F(ClickHouseSinkTest, StateTableRoundTrip) {
    ClickHouseSink sink(config());
    TransferConfig t = transfer("events");
    t.state_key = "orders 'v2'";

    // Without a state table only the EXISTS query is sent.
    EXPECT_EQ(sink.read_last_watermark(t), std::nullopt);
    EXPECT_EQ(sink.read_chunk_state(t), std::nullopt);
    EXPECT_EQ(server().statements(),
              (std::vector<std::string>{"EXISTS TABLE `analytics`.`_brindlepot_state`",
                                        "EXISTS TABLE `analytics`.`_brindlepot_state`"}));

    sink.ensure_state_table(t.state_table_name);
    // Four statements so far: the two EXISTS, the CREATE and the system.columns lookup. A freshly
    // created state table already has every chunk column, so no ALTER follows.
    EXPECT_EQ(server().statements().size(), 4u);  // CREATE and system.columns, no ALTER
    EXPECT_EQ(sink.read_last_watermark(t), std::nullopt);

    // Tab, newline, backslash, single and double quote all have to pass the sink's escaping on
    // write and come back byte for byte.
    const std::string tricky = "2024-01-02 03:04:05\tx\ny\\z'q\"";
    sink.persist_watermark(t, tricky, 12);
    EXPECT_EQ(sink.read_last_watermark(t), tricky);
    EXPECT_EQ(sink.read_chunk_state(t), std::nullopt);  // a watermark row carries no cursor

    // StoredChunk holds cursor, upper and column, in the order of the chunk_cursor, chunk_upper
    // and chunk_column columns. The upgrade test shows this order with '30', '99' and a missing
    // column. No watermark is passed here, so the row stores an empty one.
    sink.persist_chunk_cursor(t, std::nullopt, {"c\t1\\", "u\n2", "k\ty"}, 3);
    EXPECT_EQ(sink.read_chunk_state(t), (StoredChunk{"c\t1\\", "u\n2", "k\ty"}));
    EXPECT_EQ(sink.read_last_watermark(t), std::nullopt);  // the chunk row has an empty one
    sink.persist_chunk_cursor(t, std::string("w1"), {"c2", "", "id"}, 4);
    EXPECT_EQ(sink.read_chunk_state(t), (StoredChunk{"c2", "", "id"}));
    EXPECT_EQ(sink.read_last_watermark(t), "w1");
    // Leading and trailing spaces survive, so nothing is trimmed on read. A plain watermark write
    // also leaves no cursor to read back.
    sink.persist_watermark(t, "  padded  ", 0);
    EXPECT_EQ(sink.read_last_watermark(t), "  padded  ");
    EXPECT_EQ(sink.read_chunk_state(t), std::nullopt);

    // Every persist call added a row: watermark, chunk, chunk, watermark, which makes four. The
    // reads above returned the latest one each time. Column 0 is the state key, 1 the destination
    // and 3 the row count as text, so 12 and 0 show as "12" and "0".
    auto rows = server().table(kDb, "_brindlepot_state")["rows"];
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][0], "orders 'v2'");
    EXPECT_EQ(rows[0][1], "events");
    EXPECT_EQ(rows[0][3], "12");
    EXPECT_EQ(rows[3][3], "0");

    // Another transfer's key sees nothing.
    TransferConfig other = transfer("events");
    EXPECT_EQ(sink.read_last_watermark(other), std::nullopt);
}

// State tables of older releases: a cursor stored before its keyset column was kept reads back
// without one, before and after the table is brought up to date in place.
TEST_F(ClickHouseSinkTest, StateTableUpgrade) {
    // Each case builds a state table in an older layout, optionally inserts a row as that layout
    // wrote it, and expects the same chunk read before and after ensure_state_table upgrades it.
    struct Case {
        const char* chunk_lines;  // the chunk columns the old table has
        const char* stored;       // a row it holds, as its release wrote it; none
        std::optional<StoredChunk> read;
    };
    // First case: only chunk_cursor and no row, so there is nothing to read. Second case: cursor
    // and upper are stored, and the missing chunk_column reads as "" inside the StoredChunk.
    const Case cases[] = {
        {"    chunk_cursor String DEFAULT '',\n", nullptr, std::nullopt},
        {"    chunk_cursor String DEFAULT '',\n    chunk_upper String DEFAULT '',\n",
         "INSERT INTO `analytics`.`old_state` (source_table, dest_table, last_watermark, rows, "
         "chunk_cursor, chunk_upper) VALUES ('public.src', 'e', '5', 1, '30', '99')",
         StoredChunk{"30", "99", ""}},
    };
    for (const auto& c : cases) {
        server().reset();
        ClickHouseSink sink(config());
        // The old layout is created with raw DDL through execute, so ensure_state_table meets a
        // table it did not create. The chunk column lines of the case are spliced into the middle
        // of it.
        sink.execute(std::string("CREATE TABLE IF NOT EXISTS `analytics`.`old_state`\n(\n    "
                                 "source_table String,\n    dest_table   String,\n    "
                                 "last_watermark String,\n    rows UInt64,\n") +
                     c.chunk_lines +
                     "    run_ts DateTime64(3) DEFAULT now64(3)\n)\n"
                     "ENGINE = ReplacingMergeTree(run_ts)\nORDER BY (source_table, dest_table)");
        TransferConfig t = transfer("e");
        t.state_table_name = "old_state";
        if (c.stored) sink.execute(c.stored);
        EXPECT_EQ(sink.read_chunk_state(t), c.read) << c.chunk_lines;
        // Clearing the log leaves only ensure_state_table's statements to count. The third one
        // adds all three chunk columns with IF NOT EXISTS, so columns that already exist in the
        // old layout are not a conflict.
        server().clear_requests();
        sink.ensure_state_table("old_state");
        auto stmts = server().statements();
        ASSERT_EQ(stmts.size(), 3u);
        EXPECT_EQ(stmts[2],
                  "ALTER TABLE `analytics`.`old_state` ADD COLUMN IF NOT EXISTS chunk_cursor "
                  "String DEFAULT '', ADD COLUMN IF NOT EXISTS chunk_upper String DEFAULT '', ADD "
                  "COLUMN IF NOT EXISTS chunk_column String DEFAULT ''");
        EXPECT_EQ(sink.read_chunk_state(t), c.read) << c.chunk_lines;
        // Once upgraded, the table stores and returns a full cursor and a watermark like a current
        // one.
        sink.persist_chunk_cursor(t, std::string("5"), {"c", "u", "id"}, 1);
        EXPECT_EQ(sink.read_last_watermark(t), "5");
        EXPECT_EQ(sink.read_chunk_state(t), (StoredChunk{"c", "u", "id"}));
    }
}

TEST_F(ClickHouseSinkTest, EveryArrowTypeWithEachCompression) {
    // Eighteen columns, one per Arrow type the sink maps. The utf8 uid column goes into a UUID
    // column, so the server has to parse the text.
    std::vector<ColumnType> cols = {
        col("b", "Bool", arrow::DataType::boolean(), true),
        col("i8", "Int8", arrow::DataType::int8(), false),
        col("i16", "Int16", arrow::DataType::int16(), false),
        col("i32", "Int32", arrow::DataType::int32(), false),
        col("i64", "Int64", arrow::DataType::int64(), true),
        col("u8", "UInt8", arrow::DataType::uint8(), false),
        col("u16", "UInt16", arrow::DataType::uint16(), false),
        col("u32", "UInt32", arrow::DataType::uint32(), false),
        col("u64", "UInt64", arrow::DataType::uint64(), false),
        col("f32", "Float32", arrow::DataType::float32(), false),
        col("f64", "Float64", arrow::DataType::float64(), true),
        col("s", "String", arrow::DataType::utf8(), true),
        col("bin", "String", arrow::DataType::binary(), false),
        col("d", "Date32", arrow::DataType::date32(), false),
        col("ts", "DateTime64(6)", arrow::DataType::timestamp_us(), false),
        col("tsz", "DateTime64(6, 'UTC')", arrow::DataType::timestamp_us("UTC"), true),
        col("dec", "Decimal(20, 4)", arrow::DataType::decimal128(20, 4), true),
        col("uid", "UUID", arrow::DataType::utf8(), false),
    };
    auto schema = schema_of(cols);
    arrow::BooleanBuilder b;
    arrow::Int8Builder i8;
    arrow::Int16Builder i16;
    arrow::Int32Builder i32;
    arrow::Int64Builder i64;
    arrow::UInt8Builder u8;
    arrow::UInt16Builder u16;
    arrow::UInt32Builder u32;
    arrow::UInt64Builder u64;
    arrow::Float32Builder f32;
    arrow::Float64Builder f64;
    arrow::StringBuilder s;
    arrow::BinaryBuilder bin;
    arrow::Date32Builder d;
    arrow::TimestampBuilder ts(arrow::DataType::timestamp_us());
    arrow::TimestampBuilder tsz(arrow::DataType::timestamp_us("UTC"));
    arrow::Decimal128Builder dec(arrow::DataType::decimal128(20, 4));
    arrow::StringBuilder uid;
    // Row 0: extremes; row 1: nulls where allowed.
    b.append(true);
    b.append_null();
    i8.append(-128);
    i8.append(127);
    i16.append(-32768);
    i16.append(1);
    i32.append(INT32_MIN);
    i32.append(2);
    i64.append(INT64_MIN);
    i64.append_null();
    u8.append(255);
    u8.append(0);
    u16.append(65535);
    u16.append(0);
    u32.append(UINT32_MAX);
    u32.append(0);
    u64.append(UINT64_MAX);
    u64.append(0);
    f32.append(1.5f);
    f32.append(-0.25f);
    f64.append(-2.5e300);
    f64.append_null();
    s.append("tab\tnl\nquote'é");
    s.append_null();
    // The two bytes include a NUL, so the length is passed explicitly; a C string would stop at
    // the first byte.
    bin.append(std::string("\x00\xff", 2));
    bin.append("");
    d.append(-1);
    d.append(19000);
    ts.append(1700000000123456);
    ts.append(-1);
    tsz.append(0);
    tsz.append_null();
    dec.append(static_cast<arrow::int128>(-123456789));  // -12345.6789
    dec.append_null();
    uid.append("123e4567-e89b-12d3-a456-426614174000");
    uid.append("00000000-0000-0000-0000-000000000000");
    auto batch = arrow::RecordBatch::make(
        schema, {b.finish(), i8.finish(), i16.finish(), i32.finish(), i64.finish(), u8.finish(),
                 u16.finish(), u32.finish(), u64.finish(), f32.finish(), f64.finish(), s.finish(),
                 bin.finish(), d.finish(), ts.finish(), tsz.finish(), dec.finish(), uid.finish()});
    // The server's JSON gives Int64, UInt64, DateTime64 and Decimal values as strings, and the
    // narrower integers, floats and booleans as JSON values. For example, ts row 1 is -1
    // microsecond, read as "-1", and the decimal -123456789 at scale 4 reads "-12345.6789".
    json expected = {
        {true, -128, -32768, INT32_MIN, "-9223372036854775808", 255, 65535, UINT32_MAX,
         "18446744073709551615", 1.5, -2.5e300, "tab\tnl\nquote'é", "\\x00ff", -1,
         "1700000000123456", "0", "-12345.6789", "123e4567-e89b-12d3-a456-426614174000"},
        {nullptr, 127, 1, 2, nullptr, 0, 0, 0, "0", -0.25, nullptr, nullptr, "", 19000, "-1",
         nullptr, nullptr, "00000000-0000-0000-0000-000000000000"},
    };

    struct Case {
        InsertCompression compression;
        std::optional<std::string> encoding;
    };
    // Each compression runs on a fresh server. None must send no content-encoding header, while
    // gzip and zstd must name themselves in it.
    for (const auto& c : std::vector<Case>{{InsertCompression::None, std::nullopt},
                                           {InsertCompression::Gzip, "gzip"},
                                           {InsertCompression::Zstd, "zstd"}}) {
        server().reset();
        ClickHouseSink sink(config(c.compression));
        sink.create_table("all_types", cols, transfer("all_types"));
        // Two batches, one of them empty: zero-row batches are written like any other.
        auto empty = arrow::RecordBatch::make(schema, [&] {
            std::vector<arrow::Array> arrays;
            for (const auto& f : schema->fields()) {
                auto builder = arrow::make_builder(f.type);
                arrays.push_back(arrow::finish(builder));
            }
            return arrays;
        }());
        // insert_batches returns the body bytes it sent, checked against the server's own
        // body_bytes. Those are the compressed bytes when compression is on, not a row count.
        uint64_t sent = sink.insert_batches("all_types", schema, {batch, empty});
        auto reqs = server().requests();
        // The insert is the last request logged. Its row count of 2 shows that the empty batch
        // added no rows.
        const auto& insert = reqs.back();
        EXPECT_EQ(insert["status"], 200) << insert["answer"];
        EXPECT_EQ(insert["body_bytes"].get<uint64_t>(), sent);
        if (c.encoding) {
            EXPECT_EQ(insert["headers"]["content-encoding"], *c.encoding);
        } else {
            EXPECT_FALSE(insert["headers"].contains("content-encoding"));
        }
        EXPECT_EQ(insert["rows"], 2);
        EXPECT_EQ(server().table(kDb, "all_types")["rows"], expected);
    }
}

TEST_F(ClickHouseSinkTest, RequestShape) {
    ClickHouseConfig c = config();
    // The URL already has a query string, so the sink must append its parameters with '&' rather
    // than start a second '?'.
    c.url = StandIn::get().url("/?max_threads=1");
    c.settings = {{"max_block_size", "2"}, {"log_comment", "one two"}};
    ClickHouseSink sink(c);
    auto req = sink.base_request();
    EXPECT_EQ(req.method, "POST");
    // The URL's own parameter stays first, then database, then the settings ordered by name
    // (log_comment before max_block_size), whatever order they were listed in. The space in "one
    // two" is encoded as '+'.
    EXPECT_EQ(req.url,
              StandIn::get().url(
                  "/?max_threads=1&database=analytics&log_comment=one+two&max_block_size=2"));
    // Credentials go only in these two headers. The logged request below shows that no
    // content-type is set either.
    ASSERT_EQ(req.headers.size(), 2u);
    EXPECT_EQ(req.headers[0].name, "X-ClickHouse-User");
    EXPECT_EQ(req.headers[1].name, "X-ClickHouse-Key");
    EXPECT_EQ(req.headers[1].value, testing_ch::kPassword);

    // An empty password still sends the key header, with an empty value. Without settings,
    // database is the only parameter added.
    ClickHouseConfig empty = config();
    empty.password = "";
    auto r2 = ClickHouseSink(empty).base_request();
    EXPECT_EQ(r2.url, StandIn::get().url("/?database=analytics"));
    EXPECT_EQ(r2.headers[1].value, "");

    // A real request shows how the server saw it: parameters decoded back to "one two" and header
    // names lowercased.
    sink.table_exists("t");
    auto logged = server().requests().back();
    EXPECT_EQ(logged["params"],
              json::parse(R"([["max_threads","1"],["database","analytics"],)"
                          R"(["log_comment","one two"],["max_block_size","2"]])"));
    EXPECT_EQ(logged["headers"]["x-clickhouse-user"], testing_ch::kUser);
    EXPECT_FALSE(logged["headers"].contains("content-type"));
}

TEST_F(ClickHouseSinkTest, DeduplicationTokenSurvivesRetries) {
    WarnCapture warns;
    ClickHouseConfig c = config();
    // With this flag, each insert_batches call carries an insert_deduplication_token made of the
    // session id and a counter.
    c.insert_dedup_token = true;
    ClickHouseSink sink = waiting_sink(c);
    auto cols = simple_columns();
    auto schema = schema_of(cols);
    // A MergeTree honours tokens only with a deduplication window.
    server().execute(
        "CREATE TABLE `analytics`.`t` (id Int64, note Nullable(String)) ENGINE = "
        "MergeTree ORDER BY id SETTINGS non_replicated_deduplication_window = 100");
    // The server stores the rows, then fails: the retry must not store them twice.
    server().fault(
        {{"kind", "status"}, {"status", 500}, {"apply", true}, {"match", "FORMAT ArrowStream"}});
    sink.insert_batches("t", schema, {simple_batch(schema, 1, 4)});
    sink.insert_batches("t", schema, {simple_batch(schema, 5, 1)});
    EXPECT_EQ(sink.current_row_count("t"), 5u);
    std::vector<std::string> tokens;
    json last_insert;
    // Only insert requests carry a token. The last of them is kept to check the order of its
    // parameters.
    for (const auto& r : server().requests()) {
        if (!r["token"].is_null()) tokens.push_back(r["token"]);
        if (!r["token"].is_null()) last_insert = r;
    }
    ASSERT_FALSE(tokens.empty());
    // The sink's session id: decimal digits only, nanoseconds since the epoch.
    const std::string sid = session_of(tokens[0]);
    EXPECT_GE(sid.size(), 19u);
    EXPECT_EQ(sid.find_first_not_of("0123456789"), std::string::npos);
    // The retry repeats sid-0, and the next call moves on to sid-1. So the counter advances once
    // per insert_batches call, not once per attempt.
    EXPECT_EQ(tokens, (std::vector<std::string>{sid + "-0", sid + "-0", sid + "-1"}));
    // Exactly one warning is logged: the single failed attempt that was retried.
    EXPECT_EQ(warns.messages().size(), 1u);
    // database and settings first, then the statement, then the token.
    EXPECT_EQ(last_insert["params"],
              json::parse(R"([["database","analytics"],)"
                          R"(["query","INSERT INTO `analytics`.`t` FORMAT ArrowStream"],)"
                          R"(["insert_deduplication_token",")" +
                          sid + R"(-1"]])"));

    // A token in the settings is the only one sent; the counter is not touched.
    server().reset();
    // A token given in settings is sent as that setting, in its name order ahead of query. No
    // generated token is appended after the query, as one would be without it.
    c.settings = {{"insert_deduplication_token", "fixed"}};
    ClickHouseSink with_setting(c);
    with_setting.create_table("t", cols, transfer("t"));
    with_setting.insert_batches("t", schema, {simple_batch(schema, 1, 2)});
    EXPECT_EQ(server().requests().back()["params"],
              json::parse(R"([["database","analytics"],["insert_deduplication_token","fixed"],)"
                          R"(["query","INSERT INTO `analytics`.`t` FORMAT ArrowStream"]])"));
}

TEST_F(ClickHouseSinkTest, ConcurrentInsertsShareOneSink) {
    // Upload tasks of an attempt call one sink from many threads: every insert gets its own
    // token number and all rows arrive once.
    ClickHouseConfig c = config(InsertCompression::Gzip);
    c.insert_dedup_token = true;
    ClickHouseSink sink(c);
    auto cols = simple_columns();
    auto schema = schema_of(cols);
    sink.create_table("t", cols, transfer("t"));
    // Six threads each make four inserts of 50 rows. Insert i of thread t starts at id (t*4+i)*50,
    // so t=1, i=2 covers ids 300..349 and no two inserts overlap.
    constexpr int kThreads = 6, kEach = 4, kRows = 50;
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int64_t first = (t * kEach + i) * kRows;
                sent += sink.insert_batches("t", schema, {simple_batch(schema, first, kRows)});
            }
        });
    }
    for (auto& th : threads) th.join();
    // The set must be exactly sid-0 .. sid-23, one number per insert. The body-byte and row totals
    // below would catch a resend that repeated a token.
    std::set<std::string> tokens;
    uint64_t received = 0;
    for (const auto& r : server().requests()) {
        if (r["token"].is_null()) continue;
        tokens.insert(r["token"].get<std::string>());
        received += r["body_bytes"].get<uint64_t>();
    }
    ASSERT_FALSE(tokens.empty());
    const std::string sid = session_of(*tokens.begin());
    std::set<std::string> expected;
    for (int n = 0; n < kThreads * kEach; ++n) expected.insert(sid + "-" + std::to_string(n));
    EXPECT_EQ(tokens, expected);
    // The sum of what each call returned matches what the server counted, so no body was sent
    // twice or cut short.
    EXPECT_EQ(received, sent.load());
    // 6 × 4 × 50 = 1200 rows, each stored once.
    EXPECT_EQ(sink.current_row_count("t"), uint64_t{kThreads * kEach * kRows});
}

// One insert meeting the faults of each case: retried after the shared upload waits or refused
// at once, with the warnings, the requests (CREATE included) and the final error the case names.
TEST_F(ClickHouseSinkTest, InsertFaultsAreRetriedOrNot) {
    using testing::AllOf;
    using testing::EndsWith;
    using testing::StartsWith;
    using Text = testing::Matcher<const std::string&>;
    // warning gives the exact warning text. warned_for fixes only the start and end, for failures
    // whose text in between varies.
    const auto warning = [](int attempt, std::string failure, std::string wait) -> Text {
        return fmt::format("insert into analytics.t attempt {} failed ({}); retrying in {}",
                           attempt, failure, wait);
    };
    const auto warned_for = [](int attempt, std::string wait) -> Text {
        return AllOf(
            StartsWith(fmt::format("insert into analytics.t attempt {} failed (", attempt)),
            EndsWith("); retrying in " + wait));
    };
    // requests counts the CREATE plus every insert attempt. The waits expected are as many as the
    // warnings.
    struct Case {
        const char* name;
        json faults;
        int64_t rows;
        InsertCompression compression;
        std::optional<Text> error;  // none: the insert succeeds
        std::vector<Text> warnings;
        std::size_t requests;
    };
    // Each of the three faults takes one attempt. The fourth attempt stores the 1000 rows, which
    // makes 1 + 4 = 5 requests, and the waits grow 250ms, 500ms, 1s.
    const std::vector<Case> cases = {
        {"503, 429 and a cut connection, then stored",
         json::array({{{"kind", "status"}, {"status", 503}, {"body", "busy"}, {"match", "FORMAT"}},
                      {{"kind", "status"}, {"status", 429}, {"match", "FORMAT"}},
                      {{"kind", "cut"}, {"match", "FORMAT"}}}),
         1000,
         InsertCompression::Zstd,
         std::nullopt,
         {warning(1, "clickhouse error: HTTP 503 Service Unavailable: busy", "250ms"),
          warning(2, "clickhouse error: HTTP 429 Too Many Requests: ", "500ms"),
          AllOf(StartsWith("insert into analytics.t attempt 3 failed (http error: "),
                EndsWith("); retrying in 1s"))},
         5},
        {"four failures give the final error",
         {{"kind", "status"}, {"status", 502}, {"body", "boom"}, {"count", 4}, {"match", "FORMAT"}},
         10,
         InsertCompression::None,
         Text("clickhouse error: insert failed after 4 attempts: clickhouse error: HTTP 502 Bad "
              "Gateway: boom"),
         {warning(1, "clickhouse error: HTTP 502 Bad Gateway: boom", "250ms"),
          warning(2, "clickhouse error: HTTP 502 Bad Gateway: boom", "500ms"),
          warning(3, "clickhouse error: HTTP 502 Bad Gateway: boom", "1s")},
         5},
        // The server answers before reading the (large) body: each answer ends its attempt.
        {"early answers end each attempt",
         {{"kind", "status"},
          {"status", 500},
          {"body", "boom"},
          {"early", true},
          {"count", 4},
          {"match", "FORMAT"}},
         200000,
         InsertCompression::None,
         StartsWith("clickhouse error: insert failed after 4 attempts: "),
         {warned_for(1, "250ms"), warned_for(2, "500ms"), warned_for(3, "1s")},
         5},
        {"a client error is not retried",
         {{"kind", "status"}, {"status", 400}, {"body", "nope"}, {"match", "FORMAT"}},
         3,
         InsertCompression::None,
         Text("clickhouse error: HTTP 400 Bad Request: nope"),
         {},
         2},
        // Refused before the body is read, while the body is still being sent: the server's own
        // answer decides.
        {"an early refusal of a large insert is not retried",
         {{"kind", "status"},
          {"status", 400},
          {"body", "Code: 53. DB::Exception: Type mismatch"},
          {"early", true},
          {"match", "FORMAT"}},
         300000,
         InsertCompression::None,
         Text("clickhouse error: HTTP 400 Bad Request: Code: 53. DB::Exception: Type mismatch"),
         {},
         2},
    };
    // The table of waits from which each case takes its first n, n being its number of warnings.
    // Four failures give three warnings, because the last failure ends the insert instead of
    // waiting.
    const std::vector<std::chrono::nanoseconds> upload_waits = {250ms, 500ms, 1s};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().reset();
        WarnCapture warns;
        // Each case gets its own WarnCapture and sink. The capture ends with the iteration, so
        // warnings do not carry from one case into the next.
        ClickHouseSink sink = waiting_sink(config(c.compression));
        auto cols = simple_columns();
        auto schema = schema_of(cols);
        sink.create_table("t", cols, transfer("t"));
        server().fault(c.faults);
        const auto insert = [&] {
            return sink.insert_batches("t", schema, {simple_batch(schema, 1, c.rows)});
        };
        std::optional<EtlError> error;
        uint64_t sent = 0;
        if (c.error) {
            error = expect_etl_error(insert);
        } else {
            sent = insert();
        }
        const json requests = server().requests();
        EXPECT_EQ(requests.size(), c.requests);
        EXPECT_THAT(warns.messages(), testing::ElementsAreArray(c.warnings));
        if (error) {
            EXPECT_THAT(error->display(), *c.error);
            EXPECT_EQ(error->kind(), EtlError::Kind::ClickHouse);
            // A failed insert is a ClickHouse error, not a transient source error. Nothing is
            // stored, because none of these faults applies the rows.
            EXPECT_FALSE(error->is_transient_source());
            EXPECT_EQ(sink.current_row_count("t"), 0u);
        } else {
            EXPECT_EQ(requests.back()["status"], 200);
            EXPECT_EQ(requests.back()["body_bytes"].get<uint64_t>(), sent);
            EXPECT_EQ(sink.current_row_count("t"), uint64_t(c.rows));
        }
        // The waits the production loop sleeps: 250 ms, doubled per failed attempt.
        EXPECT_EQ(waits(),
                  std::vector(upload_waits.begin(), upload_waits.begin() + std::ssize(c.warnings)));
    }
}

TEST_F(ClickHouseSinkTest, RefusedTypesAndEmptyInserts) {
    ClickHouseSink sink(config());
    auto cols = simple_columns();
    auto schema = schema_of(cols);
    sink.create_table("t", cols, transfer("t"));
    // A value the column's type cannot take is refused by the server as a 400, also not retried.
    std::vector<ColumnType> wrong = {col("id", "String", arrow::DataType::utf8(), false)};
    auto wrong_schema = schema_of(wrong);
    arrow::StringBuilder sb;
    sb.append("x");
    auto e2 = expect_etl_error([&] {
        sink.insert_batches("t", wrong_schema,
                            {arrow::RecordBatch::make(wrong_schema, {sb.finish()})});
    });
    EXPECT_TRUE(
        e2.display().starts_with("clickhouse error: HTTP 400 Bad Request: Code: 6. "
                                 "DB::Exception: Cannot parse string 'x' as Int64"))
        << e2.display();

    // Nothing to send: no request and no token.
    server().reset();
    // An empty batch list and a batch of zero rows both return 0 and send nothing. In the
    // compression test, a zero-row batch next to a full one is still written.
    EXPECT_EQ(sink.insert_batches("t", schema, {}), 0u);
    EXPECT_EQ(sink.insert_batches("t", schema, {simple_batch(schema, 1, 0)}), 0u);
    EXPECT_TRUE(server().requests().empty());
}

// ClickHouse documents Date32 and DateTime64 as 1900-01-01 .. 2299-12-31, but does not keep to it
// on an Arrow insert: a Date32 before it is refused, one day after it and time stamps on either
// side are stored. So the readers keep to that window themselves; its edges are taken.
TEST_F(ClickHouseSinkTest, DatesPastTheDocumentedRange) {
    ClickHouseSink sink(config());
    const std::vector<ColumnType> cols = {
        col("d", "Date32", arrow::DataType::date32(), true),
        col("ts", "DateTime64(6, 'UTC')", arrow::DataType::timestamp_us("UTC"), true)};
    const auto schema = schema_of(cols);
    sink.create_table("t", cols, transfer("t"));
    // 86,400 s × 1,000,000 µs in a day. For example, -25567 days × 86,400,000,000 =
    // -2,208,988,800,000,000 µs, the first row's ts.
    const std::int64_t us_per_day = 86'400'000'000;
    struct Case {
        std::int32_t day;
        std::int64_t micros;
        std::string refusal;  // empty: taken
    } cases[] = {
        {-25567, -25567 * us_per_day, ""},
        {120529, 120530 * us_per_day - 1, ""},
        {-25568, 0, "Arrow IPC date32 value -25568 is out of the allowed Date32 range"},
        {120530, 0, ""},
        {0, -25567 * us_per_day - 1, ""},
        {0, 120530 * us_per_day, ""},
    };
    // Each case inserts one row. Only the Date32 of -25568 is refused, so five of the six rows are
    // stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.day, c.micros));
        arrow::Date32Builder d;
        arrow::TimestampBuilder ts(arrow::DataType::timestamp_us("UTC"));
        d.append(c.day);
        ts.append(c.micros);
        const auto batch = arrow::RecordBatch::make(schema, {d.finish(), ts.finish()});
        // Any case without a refusal must insert without throwing. The stored rows are checked
        // together after the loop.
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(sink.insert_batches("t", schema, {batch}));
            continue;
        }
        const EtlError e = expect_etl_error([&] { sink.insert_batches("t", schema, {batch}); });
        EXPECT_THAT(e.display(), ::testing::HasSubstr("Code: 321. DB::Exception: "));
        EXPECT_THAT(e.display(), ::testing::HasSubstr(c.refusal));
        EXPECT_THAT(e.display(), ::testing::HasSubstr("(VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE)"));
    }
    // Stored rows in case order, the refused case missing. Dates come back as numbers, and
    // DateTime64 values as microsecond strings.
    EXPECT_EQ(server().table(kDb, "t")["rows"],
              json::parse(R"([[-25567, "-2208988800000000"], [120529, "10413791999999999"],
                              [120530, "0"], [0, "-2208988800000001"], [0, "10413792000000000"]])"));
}

TEST_F(ClickHouseSinkTest, UnexpectedAnswers) {
    ClickHouseSink sink(config());
    auto cols = simple_columns();
    sink.create_table("t", cols, transfer("t"));
    struct Case {
        std::string match, body;
        int status;
    };
    // A count answer that is not a number makes current_row_count return nullopt instead of
    // throwing. Surrounding spaces and the newline are trimmed, so " 42 \n" reads as 42.
    server().fault({{"kind", "status"},
                    {"status", 200},
                    {"body", "forty-two\n"},
                    {"match", "SELECT count()"}});
    EXPECT_EQ(sink.current_row_count("t"), std::nullopt);
    server().fault(
        {{"kind", "status"}, {"status", 200}, {"body", " 42 \n"}, {"match", "SELECT count()"}});
    EXPECT_EQ(sink.current_row_count("t"), 42u);
    // Only 0 says a table is missing: an empty body read as "missing" made a run read the whole
    // history again into the table that was there.
    const struct {
        int status;
        const char* body;
        std::optional<bool> exists;  // none: refused
        const char* shown;
    } exists_answers[] = {
        {200, "0\n", false, ""},
        {200, " 1 \n", true, ""},
        {200, "<html>proxy</html>", std::nullopt, "\"<html>proxy</html>\""},
        {204, "", std::nullopt, "an empty body"},
        {200, " \n", std::nullopt, "an empty body"},
        {200, "2", std::nullopt, "\"2\""},
    };
    // Each answer to EXISTS is forced. Only "0" and "1" (after trimming) give a result; anything
    // else throws, naming the body in quotes, or "an empty body" when nothing is left after
    // trimming.
    for (const auto& c : exists_answers) {
        server().fault(
            {{"kind", "status"}, {"status", c.status}, {"body", c.body}, {"match", "EXISTS"}});
        if (c.exists) {
            EXPECT_EQ(sink.table_exists("t"), *c.exists) << c.body;
            continue;
        }
        EXPECT_EQ(expect_etl_error([&] { sink.table_exists("t"); }).display(),
                  std::string("clickhouse error: unexpected answer to EXISTS TABLE "
                              "`analytics`.`t`: ") +
                      c.shown + " (expected 1 or 0)");
    }
    // An empty error body still gives the status line, ending in ": " with nothing after it.
    server().fault({{"kind", "status"}, {"status", 500}, {"body", ""}, {"match", "DROP"}});
    EXPECT_EQ(expect_etl_error([&] { sink.drop_table("t"); }).display(),
              "clickhouse error: HTTP 500 Internal Server Error: ");
    // A status without a known reason phrase shows as <unknown status code>.
    server().fault({{"kind", "status"}, {"status", 599}, {"body", "odd"}, {"match", "DROP"}});
    EXPECT_EQ(expect_etl_error([&] { sink.drop_table("t"); }).display(),
              "clickhouse error: HTTP 599 <unknown status code>: odd");
    // A cut connection gives no status, so the error is an Http one rather than a ClickHouse one.
    server().fault({{"kind", "cut"}, {"match", "DROP"}});
    EXPECT_EQ(expect_etl_error([&] { sink.drop_table("t"); }).kind(), EtlError::Kind::Http);
}

TEST_F(ClickHouseSinkTest, BrokenOffAnswersDecideByTheirStatus) {
    // The answer's head arrives, then the connection drops before its promised body is complete.
    ClickHouseSink sink = waiting_sink(config());
    auto cols = simple_columns();
    sink.create_table("t", cols, transfer("t"));
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> display;  // none: an http error
    };
    // For a DROP, a non-2xx head decides the error even though the body is cut short. A cut 200 is
    // not read as an empty success but throws an Http error.
    std::vector<Case> statements = {
        {500, "boom", "clickhouse error: HTTP 500 Internal Server Error: boom"},
        {404, "", "clickhouse error: HTTP 404 Not Found: "},
        {200, "", std::nullopt},  // a success whose answer is lost is not an empty answer
    };
    for (const auto& c : statements) {
        server().fault({{"kind", "status"},
                        {"status", c.status},
                        {"body", c.body},
                        {"truncate", true},
                        {"match", "DROP"}});
        auto e = expect_etl_error([&] { sink.drop_table("t"); });
        if (c.display) {
            EXPECT_EQ(e.display(), *c.display);
        } else {
            EXPECT_EQ(e.kind(), EtlError::Kind::Http) << e.display();
        }
    }

    WarnCapture warns;
    auto schema = schema_of(cols);
    struct InsertCase {
        int status;
        std::string error;  // empty: the insert succeeds
        std::size_t warnings;
    };
    // Truncated insert answers: 400 is refused at once, and 503 is retried once with no rows
    // stored (apply false) before the retry stores them. A cut 200 with apply true counts as
    // stored and is not sent again.
    std::vector<InsertCase> inserts = {
        {400, "clickhouse error: HTTP 400 Bad Request: nope", 0},  // refused at once
        {503, "", 1},                                              // retried, then stored
        {200, "", 0},  // the head decides: stored once, not sent again
    };
    for (const auto& c : inserts) {
        server().reset();
        sink.create_table("t", cols, transfer("t"));
        server().fault({{"kind", "status"},
                        {"status", c.status},
                        {"body", "nope"},
                        {"truncate", true},
                        {"apply", c.status == 200},
                        {"match", "FORMAT"}});
        // The capture spans all cases, so each case counts only the warnings added since it began.
        std::size_t before = warns.messages().size();
        if (c.error.empty()) {
            uint64_t sent = sink.insert_batches("t", schema, {simple_batch(schema, 1, 3)});
            EXPECT_EQ(server().requests().back()["body_bytes"].get<uint64_t>(), sent);
            EXPECT_EQ(sink.current_row_count("t"), 3u) << c.status;
        } else {
            auto e = expect_etl_error(
                [&] { sink.insert_batches("t", schema, {simple_batch(schema, 1, 3)}); });
            EXPECT_EQ(e.display(), c.error);
        }
        EXPECT_EQ(warns.messages().size() - before, c.warnings) << c.status;
    }
    // The last warning is the 503 case's retry. The 200 case after it adds none.
    EXPECT_EQ(warns.messages().back(),
              "insert into analytics.t attempt 1 failed (clickhouse error: HTTP 503 Service "
              "Unavailable: nope); retrying in 250ms");
}

TEST_F(ClickHouseSinkTest, CredentialsStayOutOfErrorsAndHeaders) {
    ClickHouseConfig wrong = config();
    wrong.password = "not-it";
    // The server refuses the wrong password with 403. The error text must not contain the password
    // that was sent.
    auto auth = expect_etl_error([&] { ClickHouseSink(wrong).table_exists("t"); });
    EXPECT_TRUE(auth.display().starts_with("clickhouse error: HTTP 403 Forbidden: Code: 516."))
        << auth.display();
    EXPECT_EQ(auth.display().find("not-it"), std::string::npos);

    // Each bad password holds a control character; the third holds a NUL, so its length is given
    // explicitly. The header is refused on the client: the error is Http and the server logs no
    // request.
    for (std::string bad :
         std::vector<std::string>{"pa\r\nX-Evil: 1", "pa\nss", std::string("p\0w", 3)}) {
        server().reset();
        ClickHouseConfig c = config();
        c.password = bad;
        auto e = expect_etl_error([&] { ClickHouseSink(c).table_exists("t"); });
        EXPECT_EQ(e.kind(), EtlError::Kind::Http);
        EXPECT_EQ(e.display(),
                  "http error: invalid value for header \"X-ClickHouse-Key\": control characters "
                  "(CR, LF, ...) are not allowed");
        EXPECT_TRUE(server().requests().empty());
    }
    ClickHouseConfig c = config();
    // A control character in the user name is refused the same way, through the X-ClickHouse-User
    // header.
    c.user = "bob\r\n";
    EXPECT_EQ(expect_etl_error([&] { ClickHouseSink(c).table_exists("t"); }).kind(),
              EtlError::Kind::Http);

    // User info in the URL would go out as basic authentication beside the headers: refused
    // before any request, and no part of the password shows, also when it holds a raw delimiter.
    const std::string host = StandIn::get().url().substr(7);
    // A raw '#', '?' or '/' inside the password would move where the host seems to start. Every
    // form, encoded ones too, must get the same refusal, with no request sent and no part of the
    // password in the text.
    for (std::string userinfo :
         {"user:topsecret@", "user:top#secret@", "user:top?secret@", "user:top/secret@",
          "user:top%2Fsecret@", "user@", ":topsecret@"}) {
        server().reset();
        ClickHouseConfig with_user = config();
        with_user.url = "http://" + userinfo + host;
        auto e = expect_etl_error([&] { ClickHouseSink(with_user).table_exists("t"); });
        EXPECT_EQ(e.display(),
                  "configuration error: the ClickHouse url must not hold a user name or password "
                  "(it holds an '@'): pass them as `user` and `password`, and write an '@' of the "
                  "path or query as %40");
        EXPECT_TRUE(server().requests().empty()) << userinfo;
    }
}

TEST_F(ClickHouseSinkTest, StopRequestAbortsASlowInsert) {
    ClickHouseSink sink(config());
    auto cols = simple_columns();
    auto schema = schema_of(cols);
    sink.create_table("t", cols, transfer("t"));
    // The matched insert is delayed 3 s, and the stop comes after 100 ms. The throw shows that the
    // request in flight is abandoned rather than waited out.
    server().fault({{"kind", "slow"}, {"delay_ms", 3000}, {"match", "FORMAT"}});
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    // A stop surfaces as rt::Cancelled, not as an EtlError. expect_etl_error would not catch it.
    EXPECT_THROW(sink.insert_batches("t", schema, {simple_batch(schema, 1, 3)}, stop.get_token()),
                 rt::Cancelled);
    stopper.join();
}

// The server's error text is read in the charset its answer declares.
TEST(ClickHouseCheck, ErrorTextInTheDeclaredCharset) {
    // check is static and works on a response alone, so the decoding of bodies can be tested
    // without a server.
    http::Response r;
    r.status = 400;
    r.body = "Code: 62. Syntax error: ung\xfcltige Eingabe";
    r.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
    try {
        // The declared ISO-8859-1 body is turned into UTF-8 for the message: the single byte 0xFC
        // becomes the two bytes C3 BC.
        ClickHouseSink::check(r);
        ADD_FAILURE() << "no error";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(),
                  "clickhouse error: HTTP 400 Bad Request: Code: 62. Syntax error: "
                  "ung\xc3\xbcltige Eingabe");
    }
    // On a 2xx, check returns the body decoded from its charset. The four UTF-16LE bytes "4\0" and
    // "2\0" become "42".
    r.status = 200;
    r.body = std::string("4\0002\0", 4);
    r.headers = {{"content-type", "text/tab-separated-values; charset=UTF-16LE"}};
    EXPECT_EQ(ClickHouseSink::check(r), "42");
}

// A compression parameter zstd refuses is an error, not a compressor left at its defaults.
TEST(ClickHouseInsertBody, RefusedZstdParameterIsAnError) {
    // unique_ptr with ZSTD_freeCCtx as its deleter, so the context is freed however the test ends.
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    EXPECT_NO_THROW(sink::clickhouse::set_zstd_parameter(ctx.get(), ZSTD_c_compressionLevel,
                                                         sink::clickhouse::kZstdLevel));
    try {
        // A window log of 100 is beyond what zstd accepts. The error names the parameter and the
        // refused value.
        sink::clickhouse::set_zstd_parameter(ctx.get(), ZSTD_c_windowLog, 100);
        ADD_FAILURE() << "a window log of 100 was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("cannot set zstd parameter "));
        EXPECT_THAT(e.what(), ::testing::HasSubstr(" to 100: "));
    }
}

// Kept zstd contexts: a body dropped mid-frame (a failed attempt) gives its context back, and
// every later body, on kept contexts too, is one whole frame of exactly the plain IPC stream.
TEST(ClickHouseInsertBody, KeptZstdContextsStartEveryBodyAfresh) {
    using sink::clickhouse::InsertBody;
    // 200000 rows make a body much larger than one 4096-byte read, so a body can be dropped
    // partway through its frame.
    const auto schema = schema_of(simple_columns());
    const auto batch = simple_batch(schema, 1, 200000);
    // Reads until read returns 0, the body's end.
    const auto read_all = [](InsertBody& body) {
        std::string out;
        char buf[4096];
        while (std::size_t n = body.read(buf, sizeof buf)) out.append(buf, n);
        return out;
    };
    // The uncompressed body is the reference that every zstd frame must decode to.
    InsertBody plain_body(schema, {batch}, InsertCompression::None);
    const std::string plain = read_all(plain_body);

    auto contexts = std::make_shared<sink::clickhouse::ZstdContexts>();
    {
        // Only one chunk is read before the body is destroyed, leaving its frame unfinished. The
        // kept count of 1 after the scope shows that its context went back to the pool.
        InsertBody abandoned(schema, {batch}, InsertCompression::Zstd, contexts);
        char buf[4096];
        ASSERT_GT(abandoned.read(buf, sizeof buf), 0u);
    }
    EXPECT_EQ(contexts->kept(), 1u);
    // With a and b alive at once, one context is reused and a second is made, so two are kept
    // afterwards. The second round reuses both and must give the same frame.
    for (int round = 0; round < 2; ++round) {
        std::string frame;
        {
            InsertBody a(schema, {batch}, InsertCompression::Zstd, contexts);
            InsertBody b(schema, {batch}, InsertCompression::Zstd, contexts);  // one at once more
            frame = read_all(a);
            EXPECT_EQ(read_all(b), frame);
        }
        EXPECT_EQ(contexts->kept(), 2u);
        // One byte beyond the plain size, so a result even one byte too long decodes and then
        // fails the comparison.
        std::string decoded(plain.size() + 1, '\0');
        const std::size_t n =
            ZSTD_decompress(decoded.data(), decoded.size(), frame.data(), frame.size());
        ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
        decoded.resize(n);
        EXPECT_EQ(decoded, plain);
    }
}

namespace {
// Reads the "Threads:" line of /proc/self/status. rfind at position 0 tests the prefix, and stol
// skips the spaces after the 8-character label. Returns -1 if the line is absent.
long threads_of_this_process() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}
}  // namespace

// Every body compresses on its own context on the thread that reads it: as many bodies as
// compress at once never wait for a context, and libzstd starts no threads of its own.
TEST(ClickHouseInsertBody, ConcurrentBodiesCompressOnTheirReadersThreads) {
    using sink::clickhouse::InsertBody;
    // Six bodies are started one after another, each with one read, so all six are mid-frame at
    // once.
    const auto schema = schema_of(simple_columns());
    const auto batch = simple_batch(schema, 1, 200000);
    auto contexts = std::make_shared<sink::clickhouse::ZstdContexts>();
    const long threads = threads_of_this_process();
    ASSERT_GT(threads, 0);
    std::vector<std::unique_ptr<InsertBody>> bodies;
    char buf[4096];
    for (int i = 0; i < 6; ++i) {
        bodies.push_back(std::make_unique<InsertBody>(schema, std::vector{batch},
                                                      InsertCompression::Zstd, contexts));
        ASSERT_GT(bodies.back()->read(buf, sizeof buf), 0u);
    }
    // An unchanged thread count with six compressions in progress shows that compression runs on
    // the calling thread.
    EXPECT_EQ(threads_of_this_process(), threads);
    for (auto& body : bodies)
        while (body->read(buf, sizeof buf) > 0) {
        }
    // Draining every body returns all six contexts, one per body that was open at the same time.
    EXPECT_EQ(contexts->kept(), 6u);
}
