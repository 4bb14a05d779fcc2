// What the module's objects hold and the texts made from it, free of the interpreter so that
// they can be unit-tested on their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/config.hpp"

namespace bpy {

using OptText = std::optional<std::string>;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// The connection settings are the engine's own records.
using PostgresDesc = brindlepot::PostgresSourceConfig;
using MySqlDesc = brindlepot::MySqlSourceConfig;

// As source or destination: the dataset and write method only matter for a destination.
struct BigQueryDesc : brindlepot::BigQueryConnection {
    OptText dataset_id;
    std::string write_method;
};

struct ColumnDesc {
    std::string name;
    std::string type;
    OptText path;
};

struct CleverTapDesc {
    std::string base_url, account_id, passcode, event_name;
    std::vector<ColumnDesc> columns;
    std::vector<std::string> unmatched_paths;  // `paths` keys that name no declared column
    OptText from_date, to_date;
    uint32_t batch_size = 5000;
    uint32_t lookback_days = 0;
};

struct AppsFlyerDesc {
    std::string base_url, api_token, app_id, report_type;
    std::vector<ColumnDesc> columns;
    std::vector<std::string> unmatched_paths;
    OptText from_date, to_date;
    TextPairs extra_params;
    uint32_t lookback_days = 0;
};

struct HttpApiDesc {
    std::string url, method;
    std::vector<ColumnDesc> columns;
    std::vector<std::string> unmatched_paths;
    TextPairs headers;
    OptText body;
    bool csv = false;
    OptText records_path;  // JSON only
    OptText next_cursor_path, cursor_param, state_id, from_date, to_date;
    uint32_t lookback_days = 0;
};

struct S3ArchiveDesc {
    std::string bucket, prefix;
    OptText region, access_key_id, secret_access_key, endpoint;
    std::string compression;
};

struct ClickHouseDesc {
    std::string url, database, user, password, compression;
    std::optional<S3ArchiveDesc> archive;
    std::map<std::string, std::string> settings;  // byte-wise key order
    bool insert_dedup_token = false;
};

// Connection string from a `dsn` or from discrete parts; nullopt with `error` filled otherwise.
std::optional<std::string> resolve_dsn(const std::string& scheme, const std::string& class_name,
                                       const OptText& dsn, const OptText& host,
                                       std::optional<uint16_t> port, const OptText& user,
                                       const OptText& password, const OptText& database,
                                       std::string& error);

// Printed forms.
std::string repr_clickhouse(const ClickHouseDesc& d);
std::string repr_bigquery(const BigQueryDesc& d);
std::string repr_s3archive(const S3ArchiveDesc& d);
std::string repr_httpapi(const HttpApiDesc& d);
std::string repr_appsflyer(const AppsFlyerDesc& d);
std::string repr_clevertap(const CleverTapDesc& d);

struct ProgressValues {
    uint64_t rows_read = 0;
    uint64_t rows_written = 0;
    uint64_t bytes_written = 0;
    double elapsed_secs = 0;
    double rows_per_sec = 0;
};

struct StagedValues {
    std::string staging_table;
    std::string database;
    std::string dest_kind;
    uint64_t rows_written = 0;
};

struct ResultValues {
    uint64_t rows_read = 0;
    uint64_t rows_written = 0;
    uint64_t bytes_written = 0;
    double duration_secs = 0;
    std::optional<std::string> new_watermark;
};

// Printed forms.
std::string format_progress(const ProgressValues& v);
std::string format_staged(const StagedValues& v);
std::string format_result(const ResultValues& v);

}  // namespace bpy
