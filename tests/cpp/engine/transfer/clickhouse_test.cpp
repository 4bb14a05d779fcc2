// Whole attempts against the ClickHouse stand-in (which decodes our inserts independently),
// with a synthetic reader in place of the relational source.
#include <gtest/gtest.h>

#include "engine/core/error.hpp"
#include "engine/transfer/attempt.hpp"
#include "engine/transfer/relational_sources.hpp"
#include "tests/cpp/engine/sink/clickhouse/standin.hpp"
#include "tests/cpp/engine/transfer/support.hpp"

namespace brindlepot {
namespace {

using testing_ch::StandIn;

// Database named by every destination config and read by every table lookup on StandIn below.
const std::string kDb = "analytics";

// Fixture running whole attempts through the real destination factory; `entered` is declared after
// `runtime`, so it is destroyed first.
struct AgainstClickHouse : ::testing::Test {
    rt::Runtime runtime{rt::Runtime::Options{4, 64}};
    rt::Runtime::Enter entered{runtime};
    // Batches each partition reads on the next run; the reader lambda reads it through `this` at
    // read time, so changing it between runs takes effect. Rows per run are 2 partitions × batches
    // × 10, so 3 gives 60 and 1 gives 20.
    int batches = 3;

    // Resets the shared StandIn before each test, so tables and requests left by an earlier test
    // do not enter the counts and names checked here.
    void SetUp() override { StandIn::get().reset(); }

    DestinationConfig destination() {
        ClickHouseConfig c;
        c.url = StandIn::get().url();
        c.database = kDb;
        c.user = testing_ch::kUser;
        c.password = testing_ch::kPassword;
        return c;
    }

    AttemptHooks hooks() {
        AttemptHooks h = AttemptHooks::defaults();  // the real destination factory
        // Only the relational source is replaced: the real source is built from the config, then
        // its setup and partition read are overridden, so the rest of the attempt runs unchanged.
        h.relational = [this](const SourceConfig& src) {
            source::RelationalSource s = source::relational_source(src);
            s.setup = [](const TransferConfig&) {
                source::SetupResult r;
                r.columns = {testing::id_column()};
                // Two unbounded partitions and an upper watermark of "42", the value the
                // incremental test expects back as the new watermark.
                r.partitions = {{"range-0", std::nullopt}, {"range-1", std::nullopt}};
                r.upper_watermark = "42";
                return r;
            };
            s.read_partition = [this](const source::Partition& p, const source::ReadJob&,
                                      const SendCtx& ctx) {
                // Each partition pushes `batches` batches of 10 synthetic rows; range-0 passes 0
                // as the last argument and every other partition passes 1000.
                testing::read_synthetic(ctx, batches, 10, p.name == "range-0" ? 0 : 1000);
            };
            return s;
        };
        return h;
    }

    TransferResult run(SyncMode mode) {
        TransferConfig c;
        c.dest_table = "orders";
        c.source_table = "public.orders";
        c.mode = mode;
        c.parallelism = 2;
        // With insert_bytes 0 each batch goes out as its own insert, which is why the incremental
        // test expects 2 partitions × 3 batches = 6 INSERT statements.
        c.insert_bytes = 0;
        // Incremental runs need the watermark column and a key; full runs leave both unset.
        if (mode == SyncMode::Incremental) {
            c.watermark = "id";
            c.key = {"id"};
        }
        return run_transfer_impl(SourceConfig::Postgres{}, destination(), c, nullptr, nullptr,
                                 hooks());
    }

    static std::vector<std::string> table_names() {
        std::vector<std::string> out;
        // Lists the StandIn's tables by name, sorted so comparisons do not depend on the order the
        // server reports them in.
        for (const auto& t : StandIn::get().control("GET", "tables")) {
            out.push_back(t["name"].get<std::string>());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::size_t rows_of(const std::string& table) {
        return StandIn::get().table(kDb, table)["rows"].size();
    }
    // Counts recorded requests whose statement starts with `prefix`: rfind(prefix, 0) == 0 is a
    // prefix test, and the bool adds 0 or 1. Requests without a string statement are skipped.
    static std::size_t count_statements(const std::string& prefix) {
        std::size_t n = 0;
        // An insert aborted by us before its query arrived is recorded without a statement.
        for (const auto& r : StandIn::get().requests()) {
            const auto& s = r["statement"];
            n += s.is_string() && s.get<std::string>().rfind(prefix, 0) == 0;
        }
        return n;
    }
};

TEST_F(AgainstClickHouse, FullModeExchangesAndDropsStaging) {
    // The first run only creates "orders" with 60 rows; clearing the requests afterwards makes the
    // statement counts below cover the second run alone.
    run(SyncMode::Full);  // creates the destination
    ASSERT_EQ(rows_of("orders"), 60u);
    StandIn::get().clear_requests();
    // One batch per partition, so the second run writes 2 × 1 × 10 = 20 rows.
    batches = 1;
    auto result = run(SyncMode::Full);
    EXPECT_EQ(result.rows_written, 20u);
    EXPECT_EQ(rows_of("orders"), 20u);  // replaced, not appended
    EXPECT_EQ(table_names(), std::vector<std::string>{"orders"});
    // Exactly one exchange and one drop of a staging table, and no insert straight into "orders",
    // show that a full run writes through staging.
    EXPECT_EQ(count_statements("EXCHANGE TABLES `analytics`.`orders` AND "
                               "`analytics`.`orders_brindlepot_tmp_"),
              1u);
    EXPECT_EQ(count_statements("DROP TABLE IF EXISTS `analytics`.`orders_brindlepot_tmp_"), 1u);
    EXPECT_EQ(count_statements("INSERT INTO `analytics`.`orders` "), 0u);
}

TEST_F(AgainstClickHouse, IncrementalInsertsDirectlyAndStoresTheWatermark) {
    auto result = run(SyncMode::Incremental);
    EXPECT_EQ(result.new_watermark, "42");
    EXPECT_EQ(rows_of("orders"), 60u);
    EXPECT_EQ(table_names(), (std::vector<std::string>{"_brindlepot_state", "orders"}));
    // 2 partitions × 3 batches with insert_bytes 0 give 6 direct inserts, and no staging table is
    // created.
    EXPECT_EQ(count_statements("INSERT INTO `analytics`.`orders` FORMAT ArrowStream"), 6u);
    EXPECT_EQ(count_statements("CREATE TABLE `analytics`.`orders_brindlepot_tmp_"), 0u);
    auto state = StandIn::get().table(kDb, "_brindlepot_state")["rows"];
    ASSERT_EQ(state.size(), 1u);
    // The single state row must carry the watermark as the JSON string "42"; the dump is printed
    // on failure.
    EXPECT_NE(state.dump().find("\"42\""), std::string::npos) << state.dump();

    // The next run starts from the stored watermark.
    std::shared_ptr<Sink> sink = AttemptHooks::defaults().build_sink(destination());
    TransferConfig c;
    c.dest_table = "orders";
    c.source_table = "public.orders";
    c.mode = SyncMode::Incremental;
    c.watermark = "id";
    EXPECT_EQ(sink->read_last_watermark(c), "42");
}

TEST_F(AgainstClickHouse, FailingUploadMidReadLeavesNoStagingTable) {
    run(SyncMode::Full);
    StandIn::get().clear_requests();
    // An insert of the read is refused (a client error, not retried by the destination).
    StandIn::get().fault({{"kind", "status"},
                          {"status", 400},
                          {"body", "Code: 53. DB::Exception: type mismatch"},
                          {"match", "FORMAT ArrowStream"},
                          {"count", 1}});
    // Five batches per partition, so the run is still reading when the refused insert fails it.
    batches = 5;
    try {
        run(SyncMode::Full);
        FAIL() << "attempt succeeded";
    } catch (const EtlError& e) {
        // The failure reaches the caller as an EtlError of kind ClickHouse.
        EXPECT_EQ(e.kind(), EtlError::Kind::ClickHouse) << e.display();
    }
    // The staging table was made, then dropped on the failure path.
    EXPECT_EQ(count_statements("CREATE TABLE `analytics`.`orders_brindlepot_tmp_"), 1u);
    EXPECT_EQ(table_names(), std::vector<std::string>{"orders"});
    // The 60 rows from the first run stay, since no EXCHANGE was sent.
    EXPECT_EQ(rows_of("orders"), 60u);  // the old rows stay
    EXPECT_EQ(count_statements("EXCHANGE"), 0u);
}

}  // namespace
}  // namespace brindlepot
