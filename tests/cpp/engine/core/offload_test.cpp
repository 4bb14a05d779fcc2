/*
 * Exercises running a decoder off the calling thread: feed_off_reactor moves a decoder and a chunk
 * into a task on the runtime's blocking pool and hands back the decoder with either the batches
 * and spent chunk or the decoder's error, join_decoded puts the decoder back into the caller's
 * variable before returning batches or throwing, and decode_task_failed turns a task's escaped
 * exception into an EtlError. Each such test enters an rt::Runtime for its scope. The remaining
 * tests capture the coercion warnings with LogCapture and check their counts, order, merging
 * through absorb and exact text.
 */
#include "engine/core/offload.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/engine/core/log_capture.hpp"

namespace brindlepot {
namespace {

// A stand-in decoder: every 4 bytes complete one "batch"; the rest waits for the next chunk.
struct FakeDecoder {
    // Bytes not yet making a full group of 4; e.g. feeding "abcdef" yields "abcd" and leaves "ef"
    // here.
    std::string pending;
    // One per feed call, letting a test prove that the same decoder travelled through several
    // tasks.
    int fed = 0;
    // The thread of the last feed, compared with the test's thread to show decoding ran elsewhere.
    std::thread::id decoded_on;

    std::vector<std::string> feed(std::span<const uint8_t> bytes) {
        ++fed;
        decoded_on = std::this_thread::get_id();
        pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Checked after appending, and the marker stays in pending, so the decoder keeps failing
        // on every later feed; '!' raises a decode EtlError, while '?' below throws a plain
        // std::runtime_error to play a crashing task.
        if (pending.find('!') != std::string::npos) throw EtlError::decode("bang in the data");
        if (pending.find('?') != std::string::npos) throw std::runtime_error("decoder crashed");
        std::vector<std::string> out;
        while (pending.size() >= 4) {
            out.push_back(pending.substr(0, 4));
            pending.erase(0, 4);
        }
        return out;
    }
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(FeedOffReactor, DecodesOnTheBlockingPoolAndHandsTheDecoderBack) {
    rt::Runtime runtime;
    {
        rt::Runtime::Enter entered(runtime);
        FakeDecoder d;
        auto r1 = feed_off_reactor(std::move(d), bytes("abcdef")).join();
        ASSERT_TRUE(r1.batches);
        EXPECT_FALSE(r1.error);
        EXPECT_EQ(r1.batches->batches, (std::vector<std::string>{"abcd"}));
        // Only the decoder that came back can show where it ran, since d was moved into the task.
        EXPECT_NE(r1.decoder.decoded_on, std::this_thread::get_id());

        // A chunk that completes nothing: the decoder comes back with an empty list.
        auto r2 = feed_off_reactor(std::move(r1.decoder), bytes("g")).join();
        ASSERT_TRUE(r2.batches);
        EXPECT_TRUE(r2.batches->batches.empty());
        // The leftover "ef" plus the new "g"; three bytes complete no batch.
        EXPECT_EQ(r2.decoder.pending, "efg");

        auto r3 = feed_off_reactor(std::move(r2.decoder), bytes("h")).join();
        EXPECT_EQ(r3.batches->batches, (std::vector<std::string>{"efgh"}));
        // Three feeds on one object confirm the decoder's state was carried through each task and
        // returned each time.
        EXPECT_EQ(r3.decoder.fed, 3);
    }
}

// The decoded chunk comes back empty in its own storage, ready for the next fetch.
TEST(FeedOffReactor, HandsTheChunkBackEmptyWithItsStorage) {
    rt::Runtime runtime;
    {
        rt::Runtime::Enter entered(runtime);
        // 4000 bytes in groups of 4 give the 1000 batches expected below; the buffer is far past
        // any small-string size, so it lives on the heap.
        std::string chunk(4000, 'a');
        const char* storage = chunk.data();
        // Taken before the move so the spent chunk can be compared with the original buffer.
        const std::size_t capacity = chunk.capacity();
        auto r = feed_off_reactor(FakeDecoder{}, std::move(chunk)).join();
        ASSERT_TRUE(r.batches);
        EXPECT_EQ(r.batches->batches.size(), 1000u);
        EXPECT_TRUE(r.batches->spent.empty());
        EXPECT_EQ(r.batches->spent.data(), storage);
        EXPECT_EQ(r.batches->spent.capacity(), capacity);
    }
}

TEST(FeedOffReactor, DecoderErrorTravelsInTheOutput) {
    rt::Runtime runtime;
    {
        rt::Runtime::Enter entered(runtime);
        // The error surfaces on the first feed, so no batches come back; fed of 1 shows the
        // decoder is returned alongside the error.
        auto r = feed_off_reactor(FakeDecoder{}, std::string("ab!")).join();
        EXPECT_FALSE(r.batches);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->display(), "decode error: bang in the data");
        EXPECT_EQ(r.decoder.fed, 1);
    }
}

TEST(FeedOffReactor, CrashedTaskIsReportedAsDecodeTaskFailure) {
    rt::Runtime runtime;
    {
        rt::Runtime::Enter entered(runtime);
        auto task = feed_off_reactor(FakeDecoder{}, bytes("?"));
        try {
            // The decoder's std::runtime_error escapes the task, so join rethrows it instead of
            // returning an output.
            task.join();
            ADD_FAILURE() << "join should rethrow";
        } catch (...) {
            // Maps the rethrown exception into an Other-kind EtlError whose text wraps the
            // exception's message.
            auto e = decode_task_failed(std::current_exception());
            EXPECT_EQ(e.kind(), EtlError::Kind::Other);
            EXPECT_EQ(e.display(), "COPY decode task failed: task panicked: decoder crashed");
        }
    }
    // Called outside the runtime scope: mapping an exception needs no entered runtime, and a
    // cancelled task gets its own wording.
    EXPECT_EQ(decode_task_failed(std::make_exception_ptr(rt::Cancelled())).display(),
              "COPY decode task failed: task was cancelled");
}

TEST(JoinDecoded, HandsTheDecoderBackAndMapsEachFailure) {
    rt::Runtime runtime;
    {
        rt::Runtime::Enter entered(runtime);
        const std::stop_token none;
        FakeDecoder d;
        // d is moved from here; join_decoded below writes the returned decoder back into it, which
        // the pending check confirms.
        auto ok = feed_off_reactor(std::move(d), bytes("abcde"));
        EXPECT_EQ(join_decoded(ok, d, none, decode_task_failed).batches,
                  (std::vector<std::string>{"abcd"}));
        EXPECT_EQ(d.pending, "e");

        // The decoder's own error is thrown once the decoder is back.
        auto bad = feed_off_reactor(std::move(d), bytes("!"));
        try {
            // pending becomes "e!", so the decoder throws its decode error; join_decoded rethrows
            // it as that same EtlError.
            join_decoded(bad, d, none, decode_task_failed);
            ADD_FAILURE() << "the decoder's error should be thrown";
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(), "decode error: bang in the data");
        }
        // Two feeds counted means the decoder was put back into d before the error was thrown.
        EXPECT_EQ(d.fed, 2);

        // A fresh decoder, so the '?' is not mixed with d's pending "e!", which would throw the
        // decode error first.
        auto crashed = feed_off_reactor(FakeDecoder{}, bytes("?"));
        try {
            join_decoded(crashed, d, none, decode_task_failed);
            ADD_FAILURE() << "a failed task should be reported";
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(), "COPY decode task failed: task panicked: decoder crashed");
        }
    }
}

TEST(CoercionWarnings, OneRecordWarnsInAFixedOrder) {
    testing::LogCapture log;
    // The second count is the dates' count and is zero, so only three warnings are written, in the
    // order checked below.
    warn_coerced("keyset read", Coercions{1, 0, 3, 4});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("keyset read: 1 value(s) couldn't be parsed"), std::string::npos);
    EXPECT_NE(lines[1].find("keyset read: 3 decimal value(s)"), std::string::npos);
    EXPECT_NE(lines[2].find("keyset read: 4 tinyint(1) value(s)"), std::string::npos);
}

// The dates' warning names the window the record's dates were held to.
TEST(CoercionWarnings, TheDatesWarningNamesTheRecordsWindow) {
    testing::LogCapture log;
    warn_coerced("bigquery read", Coercions{0, 2, 0, 0, kBigQueryDates});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bigquery read: 2 unrepresentable or out-of-range date/datetime"),
              std::string::npos);
    EXPECT_NE(lines[0].find("outside BigQuery's 0001\u20139999 window"), std::string::npos);
}

// The dates held to a ClickHouse Date or DateTime column's range are warned of apart from the
// destination's window, each warning naming its range.
TEST(CoercionWarnings, NarrowColumnsWarnOfTheirOwnRange) {
    testing::LogCapture log;
    Coercions coerced{0, 1, 0, 0, kClickHouseDates};
    // dates_outside picks the counter for the given column range; here Date gets 2 and DateTime 3
    // beside the 1 held to the ClickHouse window.
    coerced.dates_outside(kClickHouseDate) += 2;
    coerced.dates_outside(kClickHouseDateTime) += 3;
    Coercions other = coerced;
    // absorb adds other's counts and zeroes other, so the counts double to 2, 4 and 6 as the texts
    // below expect.
    coerced.absorb(other);
    EXPECT_EQ(other.narrow_dates[0] + other.narrow_dates[1] + other.dates, 0u);
    warn_coerced("range-0", coerced);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string head =
        " unrepresentable or out-of-range date/datetime value(s) (zero-dates like '0000-00-00', "
        "or ";
    EXPECT_NE(lines[0].find("range-0: 2" + head +
                            "years outside ClickHouse's 1900\u20132299 window like '9999-12-31') "
                            "coerced to NULL"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("range-0: 4" + head +
                            "values outside ClickHouse's Date range 1970-01-01 to 2149-06-06 like "
                            "'2149-06-07') coerced to NULL"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("range-0: 6" + head +
                            "values outside ClickHouse's DateTime range 1970-01-01 00:00:00 to "
                            "2106-02-07 06:28:15 UTC like '2106-02-07 06:28:16') coerced to NULL"),
              std::string::npos)
        << lines[2];
}

// DateTime64(9)'s range, the texts a UUID or FixedString column does not hold and the wall clocks
// a column's zone skips: each counted apart, absorbed with the rest, warned of in its own words.
TEST(CoercionWarnings, ValuesTheirColumnDoesNotHold) {
    testing::LogCapture log;
    Coercions coerced;
    // Counted apart from the other date counters; after absorb the three counts become 2, 4 and 6.
    coerced.dates_outside(kClickHouseDateTime64Nanos) += 1;
    coerced.texts = 2;
    coerced.wall_gaps = 3;
    Coercions other = coerced;
    coerced.absorb(other);
    EXPECT_EQ(other.narrow_dates[2] + other.texts + other.wall_gaps, 0u);
    warn_coerced("partition 'all'", coerced);
    // One warning each for the nanosecond range, the texts and the wall-clock gaps.
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(log.has(
        "partition 'all': 2 unrepresentable or out-of-range date/datetime value(s) (zero-dates "
        "like '0000-00-00', or values outside ClickHouse's DateTime64(9) range 1900-01-01 00:00:00 "
        "to 2262-04-11 23:47:16.854775807 UTC like '2262-04-11 23:47:16.854776') coerced to NULL"));
    EXPECT_TRUE(
        log.has("partition 'all': 6 date and time value(s) that never show on the clocks of their "
                "destination column's time zone (skipped when its clocks go forward) set to NULL"));
    EXPECT_TRUE(log.has(
        "partition 'all': 4 text value(s) their destination column cannot hold (not a UUID, for a "
        "UUID column; longer than its N bytes, for a FixedString(N)) set to NULL"));
}

// Each warning's whole text, written out once here: one WARN event of the sync target for a
// non-zero count, none for zero.
TEST(CoercionWarnings, OneWarnEventPerNonZeroCountWithItsText) {
    struct Case {
        std::function<void(std::string_view, uint64_t)> fn;
        const char* label;
        uint64_t count;
        std::string text;
    };
    // The window is captured by reference, so it must outlive the case list; only the namespace
    // constants kClickHouseDates and kBigQueryDates are passed here.
    const auto dates_in = [](const DateWindow& window) {
        return
            [&window](std::string_view label, uint64_t n) { warn_coerced_dates(label, n, window); };
    };
    const std::vector<Case> cases = {
        {dates_in(kClickHouseDates), "partition 'range-3'", 2,
         "partition 'range-3': 2 unrepresentable or out-of-range date/datetime value(s) "
         "(zero-dates like '0000-00-00', or years outside ClickHouse's 1900\u20132299 window like "
         "'9999-12-31') coerced to NULL"},
        {dates_in(kBigQueryDates), "keyset read", 3,
         "keyset read: 3 unrepresentable or out-of-range date/datetime value(s) (zero-dates like "
         "'0000-00-00', or years outside BigQuery's 0001\u20139999 window like '10000-01-01') "
         "coerced to NULL"},
        {warn_coerced_scalars, "api read", 7,
         "api read: 7 value(s) couldn't be parsed to their declared type and were set to NULL"},
        {warn_collapsed_bools, "keyset read", 7,
         "keyset read: 7 tinyint(1) value(s) outside {0, 1} were flattened to a boolean 0/1, "
         "losing their original value. MySQL's BOOL is an alias for tinyint(1), so this column was "
         "mapped to Bool from its display width \u2014 if it actually holds small integers, pass "
         "tinyint1_as_bool=False to read it as an integer instead (note: rows already written keep "
         "the flattened value; re-sync to repair them)"},
        {[](std::string_view label, uint64_t n) {
             Coercions c;
             // With 7, the even i (0, 2, 4, 6) count Decimal(10, 2) and the odd i BIGNUMERIC; the
             // expected text names each type once, Decimal(10, 2) first, as it is the first
             // counted. With 0 no decimal is counted, so no warning is written.
             for (uint64_t i = 0; i < n; ++i)
                 c.count_decimal(i % 2 ? "the destination's BIGNUMERIC"
                                       : "the destination's Decimal(10, 2)");
             warn_coerced(label, c);
         },
         "partition 'range-3'", 7,
         "partition 'range-3': 7 decimal value(s) coerced to NULL (value did not fit the "
         "destination's Decimal(10, 2) or the destination's BIGNUMERIC, or was NaN/Infinity)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh capture per case keeps lines of earlier cases out, and its destructor removes
        // the subscriber at the end of each iteration.
        testing::LogCapture log;
        // A zero count must write nothing at all, checked before the real count on the same
        // capture.
        c.fn(c.label, 0);
        EXPECT_TRUE(log.lines().empty());
        c.fn(c.label, c.count);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("WARN"), std::string::npos);
        // Every warning goes out at WARN level under the sync target, whichever function writes
        // it.
        EXPECT_NE(lines[0].find("brindlepot_core::sync"), std::string::npos);
        EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
    }
}

}  // namespace
}  // namespace brindlepot
