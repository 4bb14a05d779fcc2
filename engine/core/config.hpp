// The transfer description: the three records a sync call hands to the engine (SourceConfig,
// DestinationConfig, TransferConfig), their enumerations, the checks and normalisation every
// attempt applies, and the engine's result records and callback types.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/core/error.hpp"

namespace brindlepot {

using StringMap = std::map<std::string, std::string>;

enum class SyncMode { Full, Incremental, Append };

// "Full", "Incremental", "Append".
std::string_view debug_name(SyncMode mode);

// Seed for a first incremental or append run.
struct SeedWatermark {
    enum class Kind { Unset, Value, SkipToMax };
    Kind kind = Kind::Unset;
    std::string value;  // only with Kind::Value

    static SeedWatermark unset() { return {}; }
    static SeedWatermark of(std::string v) { return {Kind::Value, std::move(v)}; }
    static SeedWatermark skip_to_max() { return {Kind::SkipToMax, {}}; }

    bool is_unset() const { return kind == Kind::Unset; }
    bool is_value() const { return kind == Kind::Value; }
    bool is_skip_to_max() const { return kind == Kind::SkipToMax; }
    bool operator==(const SeedWatermark&) const = default;

    // The lower bound of an incremental read: the stored watermark, else the seed value, else
    // (skip-to-max) the source's current maximum, else none.
    std::optional<std::string> lower_bound(std::optional<std::string> stored,
                                           const std::optional<std::string>& maximum) const {
        if (stored) return stored;
        if (is_value()) return value;
        if (is_skip_to_max()) return maximum;
        return std::nullopt;
    }
};

enum class InsertCompression { None, Gzip, Zstd };
enum class ArchiveCompression { Zstd, Snappy, Uncompressed };
enum class WriteMethod { InsertAll, StorageWrite };

// A declared column of an HTTP-API source.
struct ApiColumn {
    std::string name;
    std::string type_name;            // BigQuery type name as declared
    std::optional<std::string> path;  // dotted path into the record
    bool operator==(const ApiColumn&) const = default;
};

// Response format of the generic HTTP source.
struct HttpFormat {
    enum class Kind { Json, Csv };
    Kind kind = Kind::Json;
    std::optional<std::string> records_path;  // JSON only

    static HttpFormat json(std::optional<std::string> records_path = std::nullopt) {
        return {Kind::Json, std::move(records_path)};
    }
    static HttpFormat csv() { return {Kind::Csv, std::nullopt}; }
    bool operator==(const HttpFormat&) const = default;
};

// The largest statement_timeout_secs: the servers take the limit in milliseconds, which must fit
// in 64 bits.
inline constexpr uint64_t kMaxStatementTimeoutSecs = std::numeric_limits<uint64_t>::max() / 1000;
// PostgreSQL's statement_timeout is an int of milliseconds: at most 2147483647 ms, so whole seconds
// up to 2147483. A larger one is refused by the server only once connected.
inline constexpr uint64_t kMaxPostgresStatementTimeoutSecs =
    std::numeric_limits<int32_t>::max() / 1000;

struct PostgresSourceConfig {
    std::string dsn;
    uint64_t statement_timeout_secs = 0;
    std::optional<std::string> ca_cert_file;
    std::optional<std::string> client_cert_file;
    std::optional<std::string> client_key_file;
};

struct MySqlSourceConfig {
    std::string dsn;
    uint64_t statement_timeout_secs = 0;
    std::optional<std::string> ca_cert_file;
    std::optional<std::string> client_cert_file;
    std::optional<std::string> client_key_file;
    bool require_tls = false;
};

// How BigQuery is reached, as a source and as a destination alike.
struct BigQueryConnection {
    std::optional<std::string> project_id;
    std::optional<std::string> credentials_file;
    std::optional<std::string> credentials_json;
};

using BigQuerySourceConfig = BigQueryConnection;

struct CleverTapSourceConfig {
    std::string base_url;
    std::string account_id;
    std::string passcode;
    std::string event_name;
    std::vector<ApiColumn> columns;
    std::optional<std::string> from_date;
    std::optional<std::string> to_date;
    uint32_t batch_size = 5000;
    uint32_t lookback_days = 0;
};

struct AppsFlyerSourceConfig {
    std::string base_url;
    std::string api_token;
    std::string app_id;
    std::string report_type;
    std::vector<ApiColumn> columns;
    std::optional<std::string> from_date;
    std::optional<std::string> to_date;
    StringMap extra_params;
    uint32_t lookback_days = 0;
};

struct HttpApiSourceConfig {
    std::string url;
    std::string method = "GET";
    std::vector<ApiColumn> columns;
    StringMap headers;
    std::optional<std::string> body;
    HttpFormat format;
    std::optional<std::string> next_cursor_path;
    std::optional<std::string> cursor_param;
    std::optional<std::string> state_id;
    std::optional<std::string> from_date;
    std::optional<std::string> to_date;
    uint32_t lookback_days = 0;
};

// Where the rows come from: one variant per source kind.
struct SourceConfig {
    using Postgres = PostgresSourceConfig;
    using MySQL = MySqlSourceConfig;
    using BigQuery = BigQuerySourceConfig;
    using CleverTap = CleverTapSourceConfig;
    using AppsFlyer = AppsFlyerSourceConfig;
    using HttpApi = HttpApiSourceConfig;
    using Variant = std::variant<Postgres, MySQL, BigQuery, CleverTap, AppsFlyer, HttpApi>;

    Variant source;

    SourceConfig() = default;
    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, SourceConfig> && std::is_constructible_v<Variant, T>)
        SourceConfig(T v)
        : source(std::move(v)) {}  // NOLINT: implicit from any variant

    // "postgres", "mysql", "bigquery", "clevertap", "appsflyer" or "http".
    std::string_view kind() const;
    // True for CleverTap, AppsFlyer and HttpApi.
    bool is_api() const;
    // The state-table identity of an HTTP-API source; none for the table sources.
    std::optional<std::string> api_state_identity() const;
    // The declared columns of an HTTP-API source; null for the table sources.
    const std::vector<ApiColumn>* api_columns() const;

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&source);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&source);
    }
};

struct S3ArchiveConfig {
    std::string bucket;
    std::string prefix;
    std::optional<std::string> region;
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::optional<std::string> endpoint;
    ArchiveCompression compression = ArchiveCompression::Zstd;
};

struct ClickHouseConfig {
    std::string url;
    std::string database;
    std::string user;
    std::string password;
    InsertCompression compression = InsertCompression::None;
    std::optional<S3ArchiveConfig> archive;
    StringMap settings;  // ordered by key
    bool insert_dedup_token = false;
};

struct BigQueryDestConfig : BigQueryConnection {
    std::string dataset_id;
    WriteMethod write_method = WriteMethod::InsertAll;
};

// Where the rows go.
struct DestinationConfig {
    using ClickHouse = ClickHouseConfig;
    using BigQuery = BigQueryDestConfig;
    using Variant = std::variant<ClickHouse, BigQuery>;

    Variant dest;

    DestinationConfig() = default;
    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, DestinationConfig> &&
             std::is_constructible_v<Variant, T>) DestinationConfig(T v)
        : dest(std::move(v)) {}  // NOLINT: implicit from any variant

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&dest);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&dest);
    }
};

// How one transfer runs: one field per sync keyword (defaults are sync's).
struct TransferConfig {
    std::string dest_table;
    std::optional<std::string> source_table;
    std::optional<std::string> source_query;
    std::optional<std::string> state_key;
    SyncMode mode = SyncMode::Full;
    std::optional<std::string> watermark;
    std::optional<std::string> watermark_source_expr;
    uint64_t lookback_seconds = 0;
    SeedWatermark seed_watermark;
    bool advance_watermark = true;
    std::vector<std::string> key;
    bool create_if_missing = true;
    std::optional<std::string> engine;
    std::vector<std::string> order_by;
    std::optional<std::string> partition_by;
    std::vector<std::string> primary_key;
    std::optional<std::string> merge_prune_partition_by;
    bool merge_prune_key_range = true;
    bool delete_stale_in_window = false;
    uint64_t parallelism = 0;
    // Set by normalize() when parallelism was left at 0 and taken from the host: not a setting
    // the caller gave, so nothing warns that it goes unused.
    bool parallelism_from_host = false;
    uint64_t batch_rows = 100000;
    uint64_t batch_bytes = 4194304;
    uint64_t insert_bytes = 33554432;
    uint64_t max_memory_bytes = 536870912;
    double max_memory_fraction = 0.0;
    std::optional<std::string> partition_column;
    std::optional<std::string> partition_source_expr;
    std::optional<uint64_t> read_max_rows_per_sec;
    std::optional<uint64_t> chunk_rows;
    uint32_t retry_max_attempts = 1;
    StringMap column_transforms;
    StringMap column_transform_types;
    bool evolve_schema = false;
    std::string state_table_name = "_brindlepot_state";
    std::string staging_suffix = "_brindlepot_tmp";
    std::string application_name = "brindlepot";
    StringMap type_overrides;
    StringMap rename;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::vector<std::string> not_null;
    bool tinyint1_as_bool = true;
    std::optional<std::string> numeric_as_decimal;

    // Throws EtlError (kind Config) with the message of the first rule that fails.
    void validate_impl(bool is_api_source, bool into_bigquery) const;
    // Completes the description in place; never fails.
    void normalize();
    // Same, with the host's processor count given (for tests); 0 = unknown.
    void normalize_with_cpus(uint64_t online_cpus);

    // partition_column when set, else the first key column, else none.
    std::optional<std::string> keyset_column() const;
    // engine when set, else "ReplacingMergeTree" in incremental mode, else "MergeTree".
    std::string effective_engine() const;
    // The destination name of source column `name`: its rename, else the name itself.
    const std::string& dest_name(const std::string& name) const;
    // "{dest_table}{staging_suffix}_": every run's staging table is this followed by its run id.
    std::string staging_prefix() const;
};

// What a transfer returns.
struct TransferResult {
    uint64_t rows_read = 0;
    uint64_t rows_written = 0;
    uint64_t bytes_written = 0;
    double duration_secs = 0.0;
    std::optional<std::string> new_watermark;
};

// What the validation callback receives.
struct StagedInfo {
    std::string staging_table;
    std::string database;  // the destination's namespace
    uint64_t rows_written = 0;
    bool is_bigquery = false;
};

// What the progress callback receives.
struct Progress {
    uint64_t rows_read = 0;
    uint64_t rows_written = 0;
    uint64_t bytes_written = 0;
    double elapsed_secs = 0.0;
    double rows_per_sec = 0.0;
};

// Null = no callback.
using ProgressCallback = std::shared_ptr<const std::function<void(const Progress&)>>;
// Throws EtlError to reject the staged rows.
using ValidateCallback = std::shared_ptr<const std::function<void(const StagedInfo&)>>;

}  // namespace brindlepot
