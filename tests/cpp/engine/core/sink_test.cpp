/*
 * Tests three pieces of the sink layer. The first is `missing_columns`, which picks the wanted
 * columns whose names are absent from the existing names. The second is the default answers and
 * `Internal` errors the `Sink` base gives a destination that overrides only its required methods.
 * The third is that `build_sink` turns a ClickHouse config into a sink that reports the configured
 * database as its namespace.
 */
#include "engine/core/sink.hpp"

#include <gtest/gtest.h>

#include "engine/sink/factory.hpp"

namespace brindlepot {
namespace {

// Builds a column whose type fields are fixed, so the tests vary only the name, and `names`
// compares results by name alone.
ColumnType named(std::string name) {
    return ColumnType{std::move(name), "Int64", arrow::DataType::int64(), 20, true, false};
}

std::vector<std::string> names(const std::vector<const ColumnType*>& cols) {
    std::vector<std::string> out;
    for (const auto* c : cols) out.push_back(c->name);
    return out;
}

TEST(MissingColumns, Cases) {
    struct Case {
        std::vector<std::string> existing;
        std::vector<std::string> wanted;
        bool ci;
        std::vector<std::string> expected;
    };
    // Each case lists existing names, wanted names, case-insensitivity and the names expected
    // back. In `{"b","a"}` against `{"c","a","d"}`, "a" exists, so "c" and "d" come back in wanted
    // order rather than sorted. Duplicates in `wanted` are kept, and an empty string counts as an
    // existing name.
    std::vector<Case> cases = {
        {{"ID"}, {"id"}, false, {"id"}},
        {{"ID"}, {"id"}, true, {}},
        {{"a", "b"}, {}, false, {}},
        {{"a", "b"}, {"b", "a"}, false, {}},
        {{"z"}, {"c", "a", "b"}, false, {"c", "a", "b"}},
        {{"b", "a"}, {"c", "a", "d"}, false, {"c", "d"}},
        {{}, {"x", "x"}, false, {"x", "x"}},
        {{"\u00c4"}, {"\u00e4"}, true, {"\u00e4"}},  // only A-Z fold
        {{""}, {"", "e"}, false, {"e"}},
    };
    for (const auto& c : cases) {
        std::vector<ColumnType> wanted;
        for (const auto& n : c.wanted) wanted.push_back(named(n));
        auto got = missing_columns(c.existing, wanted, c.ci);
        EXPECT_EQ(names(got), c.expected);
        // The results must point into `wanted`'s own storage, so `wanted` has to outlive `got` and
        // must not reallocate while `got` is in use.
        for (const auto* p : got) {
            EXPECT_GE(p, wanted.data());
            EXPECT_LT(p, wanted.data() + wanted.size());
        }
    }
}

// A destination that keeps every default.
class MinimalSink : public Sink {
  public:
    // Every override returns an inert value, so the checks below exercise only the defaults
    // inherited from `Sink`.
    bool table_exists(const std::string&, std::stop_token) override { return false; }
    void create_table(const std::string&, std::span<const ColumnType>, const TransferConfig&,
                      std::stop_token) override {}
    void clone_table_structure(const std::string&, const std::string&, std::stop_token) override {}
    uint64_t insert_batches(const std::string&, arrow::SchemaPtr,
                            const std::vector<arrow::RecordBatch>&, std::stop_token) override {
        return 0;
    }
    void atomic_swap(const std::string&, const std::string&, std::span<const ColumnType>,
                     std::stop_token) override {}
    std::optional<uint64_t> current_row_count(const std::string&, std::stop_token) override {
        return std::nullopt;
    }
    void drop_table(const std::string&, std::stop_token) override {}
    void ensure_state_table(const std::string&, std::stop_token) override {}
    std::optional<std::string> read_last_watermark(const TransferConfig&,
                                                   std::stop_token) override {
        return std::nullopt;
    }
    void persist_watermark(const TransferConfig&, const std::string&, uint64_t,
                           std::stop_token) override {}
    std::vector<std::string> add_missing_columns(const std::string&, std::span<const ColumnType>,
                                                 const TransferConfig&, std::stop_token) override {
        return {};
    }
    std::string_view namespace_name() const override { return "db"; }
};

// A destination that declares nothing is neither BigQuery nor staged, and has no chunk state. Each
// chunked or staged operation it does not support throws `EtlError` of kind `Internal`, with a
// message that starts with the method's name.
TEST(SinkDefaults, AnswersAndInternalErrors) {
    SinkPtr sink = std::make_shared<MinimalSink>();
    TransferConfig cfg;
    EXPECT_FALSE(sink->is_bigquery());
    EXPECT_FALSE(sink->requires_staging_for_incremental());
    EXPECT_FALSE(sink->requires_destination_evolution_for_full());
    EXPECT_EQ(sink->read_chunk_state(cfg), std::nullopt);

    // If `fn` returns normally, the expected throw is recorded as a failure. An exception of any
    // other type escapes the lambda and fails the test.
    auto expect_internal = [](auto fn, const std::string& message) {
        try {
            fn();
            ADD_FAILURE() << message;
        } catch (const EtlError& e) {
            EXPECT_EQ(e.kind(), EtlError::Kind::Internal);
            EXPECT_EQ(e.message(), message);
        }
    };
    expect_internal(
        [&] {
            sink->persist_chunk_cursor(cfg, std::nullopt, {"10", "", "id"}, 5);
        },
        "persist_chunk_cursor: this destination does not support chunked resumable reads");
    expect_internal(
        [&] { sink->merge_into("d", "s", std::vector<std::string>{"id"}, {}, MergeOptions{}); },
        "merge_into: this destination does not use staged-merge incremental writes");
    expect_internal(
        [&] { sink->insert_select("d", "s", {}); },
        "insert_select: this destination does not support staged insert-select promotion");
}

}  // namespace
}  // namespace brindlepot

namespace brindlepot {
namespace {

// A ClickHouse sink answers every capability query like the default, and takes its namespace from
// `database` rather than from the URL.
TEST(BuildSink, ClickHouseAnswersAsClickHouse) {
    ClickHouseConfig ch;
    ch.url = "http://127.0.0.1:1";
    ch.database = "analytics";
    SinkPtr sink = build_sink(ch);
    ASSERT_NE(sink, nullptr);
    EXPECT_FALSE(sink->is_bigquery());
    EXPECT_FALSE(sink->requires_staging_for_incremental());
    EXPECT_FALSE(sink->requires_destination_evolution_for_full());
    EXPECT_EQ(sink->namespace_name(), "analytics");
}

}  // namespace
}  // namespace brindlepot
