// Keyset chunk plan checks and the last key of a batch.
#include "engine/source/keyset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "engine/core/error.hpp"
#include "engine/core/send.hpp"
#include "engine/source/relational.hpp"
#include "platform/arrow/builder.hpp"
#include "tests/cpp/engine/core/log_capture.hpp"
#include "tests/cpp/engine/core/memory_sink.hpp"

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
        StringMap rename = {};
        const char* want = nullptr;  // of an accepted case; none: the name given first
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
         "Utf8); pick a NOT NULL integer column"},
        {"maybe",
         {},
         false,
         "keyset column 'maybe' must be NOT NULL for chunk_rows (a NULL key is silently skipped "
         "by the cursor). With source_query, nullability can't be verified \u2014 use "
         "source_table with a NOT NULL integer key"},
        {std::nullopt, {"u", "id"}, false, ""},
        {"id", {"u"}, false, ""},  // partition_column comes first
        // key names destination columns: its first name is read back through rename.
        {std::nullopt, {"uid"}, false, "", {{"id", "uid"}}, "id"},
        {std::nullopt, {"id"}, false, "", {{"id", "u"}, {"u", "id"}}, "u"},
    };
    for (const auto& c : cases) {
        TransferConfig config;
        config.partition_column = c.partition_column;
        config.key = c.key;
        config.rename = c.rename;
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
        const std::string want = c.want ? c.want : c.partition_column.value_or(c.key.front());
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

using Cursors = std::vector<std::pair<std::string, std::uint64_t>>;

arrow::RecordBatch key_batch(const arrow::SchemaPtr& schema,
                             std::vector<std::int64_t>::const_iterator from,
                             std::vector<std::int64_t>::const_iterator to) {
    arrow::Int64Builder b;
    for (; from != to; ++from) b.append(*from);
    return arrow::RecordBatch::make(schema, {b.finish()});
}

// The chunk loop over a sorted list of keys (ids 1..rows unless given), answered as the chunk
// statements would (the last key: the limit-th key above the cursor; a chunk: the keys above the
// cursor up to its last key, ascending) in batches of 3, into a MemorySink; each chunk is one
// upload.
struct ChunkLoop : ::testing::Test {
    rt::Runtime runtime{rt::Runtime::Options{4, 64}};
    rt::Runtime::Enter entered{runtime};
    std::shared_ptr<testing::MemorySink> sink = std::make_shared<testing::MemorySink>();
    std::vector<std::optional<std::string>> statements;  // each chunk's cursor
    // Called in the second chunk before each batch is pushed, with the batches pushed so far.
    std::function<void(int pushed)> in_second_chunk = [](int) {};
    // Called when a chunk's last key is asked for.
    std::function<void(const Keyset&, std::stop_token)> on_last_key = [](const Keyset&,
                                                                         std::stop_token) {};
    std::atomic<int> inserts{0};
    std::atomic<int> reports{0};      // progress reports: one per upload and one per chunk's commit
    std::atomic<int> chunks_read{0};  // chunk statements started

    // A fresh sink whose insert number `failing` (from 1; 0: none) fails, each after `delay`;
    // the failing one only once chunk `fails_in_chunk` is being read (at most 10 s; 0: at once).
    void reset(int failing, std::chrono::milliseconds delay = {}, int fails_in_chunk = 0) {
        sink = std::make_shared<testing::MemorySink>();
        statements.clear();
        inserts = 0;
        reports = 0;
        chunks_read = 0;
        sink->on_insert = [this, failing, delay, fails_in_chunk](const std::string&, std::uint64_t,
                                                                 std::stop_token) {
            std::this_thread::sleep_for(delay);
            if (++inserts != failing) return;
            for (int i = 0; i < 1000 && chunks_read < fails_in_chunk; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            throw EtlError::clickhouse("refused");
        };
    }

    SendCtx ctx() {
        SendCtx c;
        c.sink = sink;
        c.table = std::make_shared<const std::string>("t");
        c.counters = std::make_shared<TransferCounters>();
        c.on_progress = std::make_shared<const std::function<void(const Progress&)>>(
            [this](const Progress&) { ++reports; });
        return c;
    }

    struct Source {
        std::vector<std::int64_t> keys;
        std::size_t vanishing = 0;  // the chunk (from 1) whose rows are gone when it is read
        std::optional<std::string> last_key;  // answered instead of the limit-th key
    };

    void run(const Source& source, std::uint64_t chunk_rows, std::optional<std::string> resume,
             const SendCtx& send, std::uint64_t insert_bytes = std::uint64_t{1} << 30) {
        ChunkPlan plan;
        plan.column = "id";
        plan.chunk_rows = chunk_rows;
        plan.resume_cursor = std::move(resume);
        SendCtx ctx = send;
        ctx.insert_threshold = insert_bytes;
        BatchSender sender(ctx, testing::id_schema(), std::nullopt, ReapEvery::Piece);
        const auto& keys = source.keys;
        const auto up_to = [&](const std::optional<std::string>& key) {
            return key ? std::upper_bound(keys.begin(), keys.end(), std::stoll(*key)) : keys.end();
        };
        run_keyset_read(
            plan, "\"id\"", ReadJob{}, sender,
            [&](const Keyset& k, std::stop_token stop) -> std::optional<std::string> {
                on_last_key(k, stop);
                if (source.last_key) return source.last_key;
                const auto above = k.cursor ? up_to(k.cursor) : keys.begin();
                if (static_cast<std::uint64_t>(keys.end() - above) < k.limit) return std::nullopt;
                return std::to_string(above[static_cast<std::ptrdiff_t>(k.limit) - 1]);
            },
            [&](const Keyset& k, ChunkKeys& chunk) {
                statements.push_back(k.cursor);
                ++chunks_read;
                auto next = k.cursor ? up_to(k.cursor) : keys.begin();
                const auto end = statements.size() == source.vanishing ? next : up_to(k.last);
                ReadEnd read;
                for (int pushed = 0; next < end; ++pushed) {
                    if (statements.size() == 2) in_second_chunk(pushed);
                    const auto n = std::min<std::ptrdiff_t>(3, end - next);
                    chunk.push(key_batch(sender.schema(), next, next + n));
                    next += n;
                    read.rows += static_cast<std::uint64_t>(n);
                }
                return read;
            });
    }

    void run(std::int64_t rows, std::uint64_t chunk_rows, std::optional<std::string> resume,
             const SendCtx& send, std::uint64_t insert_bytes = std::uint64_t{1} << 30) {
        Source ids;
        for (std::int64_t id = 1; id <= rows; ++id) ids.keys.push_back(id);
        run(ids, chunk_rows, std::move(resume), send, insert_bytes);
    }
};

TEST_F(ChunkLoop, StoresEachCursorOnceItsChunkIsUploaded) {
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::int64_t rows;
        std::optional<std::string> resume;
        int failing_insert;  // 0: none
        std::vector<std::optional<std::string>> statements;
        Cursors cursors;
        std::uint64_t rows_read;
        int reports;  // each chunk is one upload; an empty chunk reports nothing
        const char* error;
    };
    const std::vector<Case> cases = {
        {"short last chunk",
         10,
         none,
         0,
         {none, "4", "8"},
         {{"4", 4}, {"8", 8}, {"10", 10}},
         10,
         6,
         nullptr},
        {"exact multiple ends on an empty chunk",
         8,
         none,
         0,
         {none, "4", "8"},
         {{"4", 4}, {"8", 8}},
         8,
         4,
         nullptr},
        {"resumed", 10, "4", 0, {"4", "8"}, {{"8", 4}, {"10", 6}}, 6, 4, nullptr},
        {"nothing above the cursor", 10, "10", 0, {"10"}, {}, 0, 0, nullptr},
        // Chunk 2's upload fails once chunk 3 is being read: only chunk 1 is committed.
        {"failed upload",
         10,
         none,
         2,
         {none, "4", "8"},
         {{"4", 4}},
         4,
         2,
         "clickhouse error: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        reset(c.failing_insert, {}, 3);
        const SendCtx send = ctx();
        if (c.error) {
            try {
                run(c.rows, 4, c.resume, send);
                ADD_FAILURE() << "no error";
            } catch (const EtlError& e) {
                EXPECT_EQ(e.display(), c.error);
            }
        } else {
            run(c.rows, 4, c.resume, send);
        }
        EXPECT_EQ(statements, c.statements);
        EXPECT_EQ(sink->chunk_cursors(), c.cursors);
        EXPECT_EQ(send.counters->rows_read.load(), c.rows_read);
        EXPECT_EQ(reports.load(), c.reports);
        EXPECT_EQ(log.count("keyset chunked read complete: " + std::to_string(c.rows_read) +
                            " rows read"),
                  c.error ? 0u : 1u);
    }
}

TEST_F(ChunkLoop, ChunksEndAtAKeyAndReadItsRowsWhole) {
    const std::optional<std::string> none;
    const std::vector<std::int64_t> shared = {1, 1, 2, 2, 2, 3, 4, 4, 5, 5, 5, 5, 6, 7, 7};
    struct Case {
        const char* name;
        Source source;
        std::uint64_t chunk_rows;
        std::optional<std::string> resume;
        std::vector<std::optional<std::string>> statements;
        Cursors cursors;
        std::uint64_t rows_read;
        const char* error;
    };
    const std::vector<Case> cases = {
        // Chunks of 5, 7 and 3 rows: each ends with every row of its last key.
        {"keys shared across the chunk size",
         {shared, 0, none},
         4,
         none,
         {none, "2", "5"},
         {{"2", 5}, {"5", 12}, {"7", 15}},
         15,
         nullptr},
        {"resumed", {shared, 0, none}, 4, "4", {"4", "5"}, {{"5", 4}, {"7", 7}}, 7, nullptr},
        {"one key holds more rows than a chunk",
         {{1, 2, 2, 2, 2, 2, 2, 3}, 0, none},
         2,
         none,
         {none, "2"},
         {{"2", 7}, {"3", 8}},
         8,
         nullptr},
        // Rows deleted after the chunk's last key was found: the read goes on after it.
        {"a chunk's rows gone before it is read",
         {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2, none},
         4,
         none,
         {none, "4", "8"},
         {{"4", 4}, {"8", 4}, {"10", 6}},
         6,
         nullptr},
        // The answer goes into the next statement unquoted.
        {"a last key that is not an integer",
         {shared, 0, "2 OR 1=1"},
         4,
         none,
         {},
         {},
         0,
         "keyset column 'id': the last key of a chunk is not an integer: \"2 OR 1=1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(0);
        const SendCtx send = ctx();
        if (c.error) {
            try {
                run(c.source, c.chunk_rows, c.resume, send);
                ADD_FAILURE() << "no error";
            } catch (const EtlError& e) {
                EXPECT_EQ(e.display(), c.error);
            }
        } else {
            run(c.source, c.chunk_rows, c.resume, send);
        }
        EXPECT_EQ(statements, c.statements);
        EXPECT_EQ(sink->chunk_cursors(), c.cursors);
        EXPECT_EQ(send.counters->rows_read.load(), c.rows_read);
        EXPECT_EQ(sink->rows("t"), c.rows_read);
    }
}

TEST_F(ChunkLoop, NextChunkIsReadWhileThePreviousOneUploads) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> inserts{0};
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token) {
        // The first chunk's upload is held until the second chunk is being read.
        if (++inserts == 1 &&
            released.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            throw EtlError::clickhouse("the second chunk was not read while the first uploaded");
        }
    };
    in_second_chunk = [&](int pushed) {
        if (pushed > 0) return;
        EXPECT_TRUE(sink->chunk_cursors().empty());
        release.set_value();
    };
    run(10, 4, std::nullopt, ctx());
    EXPECT_EQ(sink->chunk_cursors(), (Cursors{{"4", 4}, {"8", 8}, {"10", 10}}));
}

TEST_F(ChunkLoop, TheNextLastKeyIsFoundWhileAChunkIsRead) {
    // Chunk 3's last key is asked for while chunk 2 is read; chunk 2 then fails, which stops that
    // query (here: a wait for its stop) before the failure is passed on.
    std::promise<void> asked;
    std::shared_future<void> was_asked = asked.get_future().share();
    std::atomic<bool> stopped{false};
    on_last_key = [&](const Keyset& k, std::stop_token stop) {
        if (k.cursor != "8") return;
        asked.set_value();
        for (int i = 0; i < 3000 && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stopped = stop.stop_requested();
    };
    in_second_chunk = [&](int pushed) {
        if (pushed == 0) {
            EXPECT_EQ(was_asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        if (pushed == 1) throw EtlError::other("statement refused");
    };
    const SendCtx send = ctx();
    try {
        run(10, 4, std::nullopt, send);
        ADD_FAILURE() << "no error";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(), "statement refused");
    }
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(sink->chunk_cursors(), (Cursors{{"4", 4}}));
}

TEST_F(ChunkLoop, AFailedCommitEndsTheNextLastKeyLookupAndReadsNoFurtherChunk) {
    // Chunk 2's last key is asked for while chunk 1 commits, and takes until it is stopped (at
    // most 10 s): chunk 1's commit fails, the lookup is stopped, its failure is reported and
    // chunk 2 is never read.
    struct Case {
        const char* name;
        int failing_insert;    // 0: none
        bool progress_throws;  // every progress report fails (as a SystemExit in the callback)
        bool lookup_throws;    // the stopped lookup ends with the cancellation error (else it
                               // answers)
        const char* error;
    };
    const std::vector<Case> cases = {
        {"upload refused", 1, false, false, "clickhouse error: refused"},
        {"upload refused, lookup cancelled", 1, false, true, "clickhouse error: refused"},
        {"progress report fails", 0, true, false, "the transfer was stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.failing_insert);
        std::atomic<bool> stopped{false};
        on_last_key = [&](const Keyset& k, std::stop_token stop) {
            if (k.cursor != "4") return;
            for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stopped = stop.stop_requested();
            if (stopped && c.lookup_throws) throw EtlError::cancelled();
        };
        SendCtx send = ctx();
        if (c.progress_throws) {
            send.on_progress = std::make_shared<const std::function<void(const Progress&)>>(
                [](const Progress&) { throw EtlError::other("the transfer was stopped"); });
        }
        try {
            run(10, 4, std::nullopt, send);
            ADD_FAILURE() << "no error";
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(), c.error);
        }
        EXPECT_TRUE(stopped.load());
        EXPECT_EQ(statements, (std::vector<std::optional<std::string>>{std::nullopt}));
        EXPECT_TRUE(sink->chunk_cursors().empty());
    }
}

TEST_F(ChunkLoop, FailureInTheNextChunkWaitsForTheCommitOfThePreviousOne) {
    struct Case {
        const char* name;
        int fail_at;         // batches of chunk 2 pushed when it fails
        int failing_insert;  // 0: none
        Cursors cursors;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"statement fails", 0, 0, {{"4", 4}}, "statement refused"},
        {"row fails after a batch", 1, 0, {{"4", 4}}, "statement refused"},
        // The earlier failure is the one reported.
        {"chunk 1's upload fails too", 0, 1, {}, "clickhouse error: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Chunk 1's upload is still running when chunk 2 fails.
        reset(c.failing_insert, std::chrono::milliseconds(100));
        in_second_chunk = [&](int pushed) {
            if (pushed == c.fail_at) throw EtlError::other("statement refused");
        };
        const SendCtx send = ctx();
        try {
            run(10, 4, std::nullopt, send);
            ADD_FAILURE() << "no error";
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(), c.error);
        }
        EXPECT_EQ(sink->chunk_cursors(), c.cursors);
        EXPECT_EQ(send.counters->rows_read.load(), c.cursors.empty() ? 0u : 4u);
        EXPECT_EQ(sink->rows("t"), c.cursors.empty() ? 0u : 4u);
    }
}

TEST_F(ChunkLoop, NoUploadOfAChunkStartsBeforeThePreviousCursorIsStored) {
    // Every batch is an upload of its own (batches of 3 and 1 per chunk of 4, 2 in the last);
    // each notes how many cursors were stored when it started.
    std::mutex m;
    std::vector<std::size_t> stored_at_start;
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token) {
        {
            std::lock_guard g(m);
            stored_at_start.push_back(sink->chunk_cursors().size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    run(10, 4, std::nullopt, ctx(), 1);
    EXPECT_EQ(stored_at_start, (std::vector<std::size_t>{0, 0, 1, 1, 2}));
    EXPECT_EQ(sink->chunk_cursors(), (Cursors{{"4", 4}, {"8", 8}, {"10", 10}}));
}

}  // namespace
}  // namespace brindlepot::source
