/*
 * Holds the configuration logic behind a transfer: naming and identifying the source, checking the
 * option combinations, and normalising the settings. validate_impl throws EtlError::config at the
 * first rule that is broken. The API-only options are checked first, then the rules of each mode,
 * the numeric ranges, and last the table names and NUL bytes (check_tables). normalize fills
 * parallelism from the host's CPUs, logs warnings about the memory settings, and clears the
 * watermark and chunking fields in Full mode. Small accessors then give the keyset column, the
 * table engine, renamed column names and the staging-table prefix.
 */
#include "engine/core/config.hpp"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "engine/core/log_targets.hpp"
#include "platform/log/log.hpp"

namespace brindlepot {

std::string_view debug_name(SyncMode mode) {
    switch (mode) {
        case SyncMode::Full:
            return "Full";
        case SyncMode::Incremental:
            return "Incremental";
        case SyncMode::Append:
            return "Append";
    }
    // Reached only for a value outside the enumerators.
    return "Full";
}

namespace {
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
}  // namespace

std::string_view SourceConfig::kind() const {
    // Indexed by the variant's alternative index, so the order must follow the alternatives of
    // `source`; there is one entry for each of the six.
    static constexpr std::string_view kinds[] = {"postgres",  "mysql",     "bigquery",
                                                 "clevertap", "appsflyer", "http"};
    return kinds[source.index()];
}

bool SourceConfig::is_api() const {
    return std::holds_alternative<CleverTap>(source) || std::holds_alternative<AppsFlyer>(source) ||
           std::holds_alternative<HttpApi>(source);
}

// The identity under which an API source's state is kept: the event for CleverTap, the app and
// report type for AppsFlyer, and for HTTP an explicit state_id, else the URL. Database sources
// have none.
std::optional<std::string> SourceConfig::api_state_identity() const {
    return std::visit(Overloaded{
                          [](const CleverTap& s) -> std::optional<std::string> {
                              return "clevertap:" + s.event_name;
                          },
                          [](const AppsFlyer& s) -> std::optional<std::string> {
                              return "appsflyer:" + s.app_id + ":" + s.report_type;
                          },
                          [](const HttpApi& s) -> std::optional<std::string> {
                              if (s.state_id) return *s.state_id;
                              return "http:" + s.url;
                          },
                          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                      },
                      source);
}

// Points into this configuration, so it is valid only while the configuration lives; null for a
// database source.
const std::vector<ApiColumn>* SourceConfig::api_columns() const {
    return std::visit(Overloaded{
                          [](const CleverTap& s) { return &s.columns; },
                          [](const AppsFlyer& s) { return &s.columns; },
                          [](const HttpApi& s) { return &s.columns; },
                          [](const auto&) -> const std::vector<ApiColumn>* { return nullptr; },
                      },
                      source);
}

namespace {

// Texts of the description the database clients take as C strings, or that become identifiers: a
// NUL byte would cut a statement or name short, or reach the server as an empty name.
struct NulCheck {
    void operator()(const char* field, const std::string& text) const {
        if (text.find('\0') != std::string::npos) {
            throw EtlError::config(fmt::format("{} holds a NUL byte", field));
        }
    }
    void operator()(const char* field, const std::optional<std::string>& text) const {
        if (text) (*this)(field, *text);
    }
    void operator()(const char* field, const std::vector<std::string>& texts) const {
        for (const auto& t : texts) (*this)(field, t);
    }
    // Both the names and the values of a map are checked; the message names only the map's field.
    void operator()(const char* field, const StringMap& map) const {
        for (const auto& [name, value] : map) {
            (*this)(field, name);
            (*this)(field, value);
        }
    }
};

void check_texts(const TransferConfig& c) {
    const NulCheck nul;
    nul("dest_table", c.dest_table);
    nul("source_table", c.source_table);
    nul("source_query", c.source_query);
    nul("state_key", c.state_key);
    nul("watermark", c.watermark);
    nul("watermark_source_expr", c.watermark_source_expr);
    nul("seed_watermark", c.seed_watermark.value);
    nul("key", c.key);
    nul("engine", c.engine);
    nul("order_by", c.order_by);
    nul("partition_by", c.partition_by);
    nul("primary_key", c.primary_key);
    nul("merge_prune_partition_by", c.merge_prune_partition_by);
    nul("partition_column", c.partition_column);
    nul("partition_source_expr", c.partition_source_expr);
    nul("column_transforms", c.column_transforms);
    nul("column_transform_types", c.column_transform_types);
    nul("state_table_name", c.state_table_name);
    nul("staging_suffix", c.staging_suffix);
    nul("application_name", c.application_name);
    nul("type_overrides", c.type_overrides);
    nul("rename", c.rename);
    nul("include", c.include);
    nul("exclude", c.exclude);
    nul("not_null", c.not_null);
    nul("numeric_as_decimal", c.numeric_as_decimal);
}

// Whether `name` is what a run of this transfer calls its staging table: the destination table,
// the suffix, an underscore and a run id (digits).
bool named_like_staging(const TransferConfig& c, std::string_view name) {
    // With dest_table "t" and staging_suffix "_stg", the prefix is "t_stg_": "t_stg_123" matches,
    // while "t_stg_" (nothing after the prefix) and "t_stg_12a" (a non-digit) do not.
    const std::string prefix = c.staging_prefix();
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
}

// The tables a transfer names must be names, and the state table must be neither the destination
// (its upgrade would add the cursor columns to the user's table) nor a staging table (which a run
// creates and drops). Checked before anything is sent.
void check_tables(const TransferConfig& c) {
    // The destination is checked for emptiness before its bytes, so an empty name gets the plainer
    // message.
    if (c.dest_table.empty()) throw EtlError::config("dest_table must not be empty");
    check_texts(c);
    // A rename to an empty name would leave a column without a destination name.
    for (const auto& [from, to] : c.rename) {
        if (to.empty()) {
            throw EtlError::config(fmt::format("rename['{}'] is an empty name", from));
        }
    }
    if (c.state_table_name.empty()) throw EtlError::config("state_table_name must not be empty");
    if (c.state_table_name == c.dest_table) {
        throw EtlError::config(fmt::format(
            "state_table_name '{}' names the destination table; the state table must be a table of "
            "its own",
            c.state_table_name));
    }
    if (named_like_staging(c, c.state_table_name)) {
        throw EtlError::config(fmt::format(
            "state_table_name '{}' is named like a staging table of '{}' ('{}{}_' and a run id), "
            "which a run creates and drops; pick another name",
            c.state_table_name, c.dest_table, c.dest_table, c.staging_suffix));
    }
}

}  // namespace

void TransferConfig::validate_impl(bool is_api_source, bool into_bigquery) const {
    auto fail = [](const char* message) { throw EtlError::config(message); };

    // These options only act on SQL reads (decode transforms, keyset chunks, re-read overlap), so
    // an API source rejects them.
    if (is_api_source) {
        if (!column_transforms.empty())
            fail(
                "column_transforms is not supported for an API source (declare the columns "
                "instead)");
        if (!column_transform_types.empty())
            fail(
                "column_transform_types is not supported for an API source (it overrides the "
                "decode type for a column_transforms entry, which is itself unsupported here)");
        if (chunk_rows)
            fail("chunk_rows (keyset resumable reads) is not supported for an API source");
        if (lookback_seconds != 0) fail("lookback_seconds is not supported for an API source");
    } else if (!source_table && !source_query) {
        fail("either source_table or source_query must be set");
    }
    // Every mode except Full needs a watermark, Append included.
    if (mode != SyncMode::Full && !watermark)
        fail(
            "watermark column is required for incremental and append mode (it drives the "
            "resumable date window)");
    if (mode != SyncMode::Incremental && lookback_seconds != 0)
        fail("lookback_seconds only applies to incremental mode");
    if (!is_api_source && mode == SyncMode::Append)
        fail("append mode is currently supported only for HTTP API sources (CleverTap/AppsFlyer)");
    if (mode == SyncMode::Full && !seed_watermark.is_unset())
        fail("seed_watermark only applies to incremental or append mode");
    if (mode == SyncMode::Full && !advance_watermark)
        fail("advance_watermark=false only applies to incremental or append mode");
    // A re-read overlap is upserted only when rows can be matched by key or ordering.
    if (lookback_seconds != 0 && key.empty() && order_by.empty())
        fail(
            "lookback_seconds requires key or order_by (otherwise the re-synced overlap window "
            "produces duplicate rows instead of an upsert)");
    if (max_memory_fraction < 0.0 || max_memory_fraction > 1.0)
        fail("max_memory_fraction must be between 0.0 (use max_memory_bytes as given) and 1.0");
    if (batch_rows == 0) fail("batch_rows must be >= 1");
    // 0 means unbounded; any other value must be at least 65536, so 1 to 65535 are rejected.
    if (max_memory_bytes >= 1 && max_memory_bytes <= 65535)
        fail("max_memory_bytes must be 0 (unbounded) or >= 65536");
    if (read_max_rows_per_sec && *read_max_rows_per_sec == 0)
        fail("read_max_rows_per_sec must be None (unlimited) or >= 1");
    if (chunk_rows && *chunk_rows == 0) fail("chunk_rows must be None (one-shot) or >= 1");
    // The chunk's LIMIT is a signed 64-bit number to PostgreSQL; one limit for every source.
    if (chunk_rows && *chunk_rows > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        fail(
            "chunk_rows must be <= 9223372036854775807 (the largest row limit a SQL source "
            "accepts)");
    if (chunk_rows && mode != SyncMode::Incremental)
        fail("chunk_rows (keyset resumable reads) only applies to incremental mode");
    // keyset_column() gives partition_column, else the first key column; with neither set,
    // chunking has nothing to order by.
    if (chunk_rows && !keyset_column())
        fail(
            "chunk_rows requires a keyset ordering column: set partition_column or key (a NOT "
            "NULL integer column)");
    // Only a BigQuery MERGE deletes anything; into ClickHouse the option is a warning of the run.
    const bool deletes_stale = delete_stale_in_window && into_bigquery;
    if (deletes_stale && mode != SyncMode::Incremental)
        fail("delete_stale_in_window only applies to incremental mode");
    if (deletes_stale && !merge_prune_partition_by)
        fail(
            "delete_stale_in_window requires merge_prune_partition_by (the immutable window "
            "column to scope the DELETE); without it, WHEN NOT MATCHED BY SOURCE would delete "
            "the ENTIRE destination history outside the current batch");
    // The table names and texts are checked last, after all the option rules have passed.
    check_tables(*this);
}

namespace {
// The CPUs this process may run on come first; when the affinity call fails or reports none, the
// online count is used. Returns 0 when both fail, which normalize_with_cpus turns into 1.
uint64_t online_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint64_t>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Shortest text that reads back as the same double, never in exponent form: 0.25, 1, 0.00001.
std::string shortest_decimal(double value) {
    char buf[400];  // the longest fixed form (the smallest subnormal) has ~330 characters
    // Fixed format with no precision gives the shortest digits that read back to the same value;
    // should the buffer ever be too small, fmt's form is used instead.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (res.ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, res.ptr);
}
}  // namespace

void TransferConfig::normalize() { normalize_with_cpus(online_cpus()); }

void TransferConfig::normalize_with_cpus(uint64_t cpus) {
    // A parallelism of 0 asks for the host's CPU count; when that is unknown (0) it becomes 1, and
    // the flag records that the value was derived.
    if (parallelism == 0) {
        parallelism = cpus == 0 ? 1 : cpus;
        parallelism_from_host = true;
        BP_LOG_INFO(log_targets::kConfig, "parallelism derived from the host: {} CPU(s) available",
                    parallelism);
    }
    // The fraction is not applied here: a positive fraction only logs a warning, and
    // max_memory_bytes keeps its configured value.
    if (max_memory_fraction > 0.0) {
        BP_LOG_WARN(
            log_targets::kConfig,
            "max_memory_fraction={} was requested but this host's memory limit could not be "
            "determined; keeping max_memory_bytes={}",
            shortest_decimal(max_memory_fraction), max_memory_bytes);
    }
    // Only warns; neither value is changed.
    if (max_memory_bytes != 0 && max_memory_bytes < batch_bytes) {
        BP_LOG_WARN(log_targets::kConfig,
                    "batch_bytes={} is larger than the whole memory budget max_memory_bytes={}: a "
                    "full batch takes all of the budget, so batches are read and sent one at a "
                    "time",
                    batch_bytes, max_memory_bytes);
    }
    // Full mode ignores every watermark and chunking setting, so they are cleared for the later
    // steps; the seed goes back to unset.
    if (mode == SyncMode::Full) {
        watermark.reset();
        watermark_source_expr.reset();
        chunk_rows.reset();
        seed_watermark = SeedWatermark::unset();
    }
}

std::optional<std::string> TransferConfig::keyset_column() const {
    if (partition_column) return partition_column;
    if (!key.empty()) return key.front();
    return std::nullopt;
}

std::string TransferConfig::effective_engine() const {
    if (engine) return *engine;
    return mode == SyncMode::Incremental ? "ReplacingMergeTree" : "MergeTree";
}

// Returns a reference either to the map's value or to `name` itself, so when the column is not
// renamed the result lives only as long as the argument.
const std::string& TransferConfig::dest_name(const std::string& name) const {
    const auto renamed = rename.find(name);
    return renamed == rename.end() ? name : renamed->second;
}

// The name named_like_staging matches against, with a run id appended.
std::string TransferConfig::staging_prefix() const { return dest_table + staging_suffix + "_"; }

}  // namespace brindlepot
