// BigQuerySink: construction and the table operations.
#include "engine/sink/bigquery/sink.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "engine/bigquery/types.hpp"
#include "engine/core/error.hpp"
#include "engine/core/retry_policies.hpp"
#include "engine/core/strings.hpp"
#include "engine/sink/bigquery/row_proto.hpp"
#include "platform/google/error.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::sink::bigquery {

using nlohmann::json;

namespace {

// Only an HTTP status 404 counts; transport failures and other error kinds are treated as real
// failures.
bool is_not_found(const google::GoogleError& e) {
    return e.kind() == google::ErrorKind::Status && e.code() == 404;
}

// Override names that are accepted, compared after the override text has been upper-cased.
constexpr std::array<std::string_view, 20> kTypeNames = {
    "STRING",  "BYTES",      "INTEGER",    "INT64",   "FLOAT",  "FLOAT64",   "NUMERIC",
    "DECIMAL", "BIGNUMERIC", "BIGDECIMAL", "BOOLEAN", "BOOL",   "TIMESTAMP", "DATE",
    "TIME",    "DATETIME",   "INTERVAL",   "JSON",    "RECORD", "STRUCT"};

}  // namespace

// There are three paths. A named override is upper-cased and must be in kTypeNames, otherwise a
// config error. A decimal read as bounded text maps to BIGNUMERIC. Anything else takes the schema
// name that types::bigquery::type_names gives its Arrow type, or throws unsupported_type.
std::string bq_field_data_type(const ColumnType& column) {
    // The plan resolved the override (by source or destination name) into the column's type text;
    // a decimal's (P, S) is in its Arrow type. BigQuery takes its type names in any letter case.
    if (column.type_named) {
        std::string named = strings::ascii_upper(column.clickhouse_type);
        if (std::find(kTypeNames.begin(), kTypeNames.end(), named) == kTypeNames.end()) {
            throw EtlError::config(fmt::format(
                "invalid BigQuery type override '{}' for column '{}': expected a BigQuery type "
                "name like \"NUMERIC\" or \"BIGNUMERIC\"",
                column.clickhouse_type, column.name));
        }
        return named;
    }
    const arrow::DataType& t = column.data_type;
    // A decimal read as its text held to BIGNUMERIC's bounds (numeric_as_decimal="BIGNUMERIC").
    if (column.source_is_decimal && t.id() == arrow::Type::Utf8 && column.decimal_text.bounds()) {
        return "BIGNUMERIC";
    }
    if (auto names = types::bigquery::type_names(t)) return std::string(names->schema);
    throw EtlError::unsupported_type("BigQuery", t.to_string(), column.name, "BigQuery");
}

// The partition column is matched by exact, case-sensitive name and must be Date32 or a
// microsecond time stamp; it gets DAY partitioning. Clustering takes order_by names, then key
// names, keeping only the first occurrence of each: order_by [a, b] with key [b, c] clusters on a,
// b, c.
json build_table(std::string_view project, std::string_view dataset, std::string_view table,
                 std::span<const ColumnType> columns, const TransferConfig& config) {
    json fields = json::array();
    for (const ColumnType& c : columns) {
        fields.push_back({{"name", c.name},
                          {"type", bq_field_data_type(c)},
                          {"mode", c.nullable ? "NULLABLE" : "REQUIRED"}});
    }
    json resource = {
        {"tableReference", {{"projectId", project}, {"datasetId", dataset}, {"tableId", table}}},
        {"schema", {{"fields", std::move(fields)}}}};
    if (config.partition_by) {
        const std::string& by = *config.partition_by;
        auto it = std::find_if(columns.begin(), columns.end(),
                               [&](const ColumnType& c) { return c.name == by; });
        if (it == columns.end()) {
            throw EtlError::config(fmt::format(
                "partition_by '{}' does not match any destination column — for a BigQuery "
                "destination this must be a bare column name, not a SQL expression like "
                "ClickHouse's",
                by));
        }
        const arrow::DataType& t = it->data_type;
        const bool usable =
            t.id() == arrow::Type::Date32 ||
            (t.id() == arrow::Type::Timestamp && t.unit() == arrow::TimeUnit::Microsecond);
        if (!usable) {
            throw EtlError::config(fmt::format(
                "partition_by column '{}' must be a DATE/DATETIME/TIMESTAMP column for a "
                "BigQuery destination",
                by));
        }
        resource["timePartitioning"] = {{"type", "DAY"}, {"field", by}};
    }
    std::vector<std::string> clustering;
    for (const auto* list : {&config.order_by, &config.key}) {
        for (const std::string& name : *list) {
            if (std::find(clustering.begin(), clustering.end(), name) == clustering.end()) {
                clustering.push_back(name);
            }
        }
    }
    // The check runs after deduplication, so a name shared by order_by and key counts only once
    // toward the limit of 4.
    if (clustering.size() > 4) {
        throw EtlError::config(fmt::format(
            "BigQuery clustering supports at most 4 columns; order_by + key together supplied {} "
            "({}) — trim to at most 4",
            clustering.size(), fmt::join(clustering, ", ")));
    }
    if (!clustering.empty()) resource["clustering"] = {{"fields", clustering}};
    return resource;
}

// A non-array field list is treated as empty, and only entries with a string name count as
// existing. Every added column is NULLABLE, whatever its own nullability, and its name is appended
// to `added` in the same order it joins `fields`.
json build_evolved_fields(const json& existing_fields, std::span<const ColumnType> columns,
                          std::vector<std::string>& added) {
    json fields = existing_fields.is_array() ? existing_fields : json::array();
    std::vector<std::string> names;
    for (const json& f : fields) {
        if (f.contains("name") && f["name"].is_string()) names.push_back(f["name"]);
    }
    std::vector<json> extra;
    for (const ColumnType* c : missing_columns(names, columns, true)) {
        extra.push_back(
            {{"name", c->name}, {"type", bq_field_data_type(*c)}, {"mode", "NULLABLE"}});
        added.push_back(c->name);
    }
    for (json& f : extra) fields.push_back(std::move(f));
    return fields;
}

BigQuerySink::BigQuerySink(std::string project_id, std::string dataset,
                           std::unique_ptr<google::BigQueryClient> client, bool use_storage_write,
                           rt::Sleep sleep)
    : project_id_(std::move(project_id)),
      dataset_(std::move(dataset)),
      insert_id_prefix_(text::epoch_nanos()),
      client_(std::move(client)),
      batch_seq_(std::make_shared<std::atomic<uint64_t>>(0)),
      use_storage_write_(use_storage_write),
      sleep_(std::move(sleep)) {}

// Besides answering yes or no, this rebuilds string_fields_[table] from the live schema. If the
// schema cannot be parsed, the list stays empty and the table still counts as existing.
bool BigQuerySink::table_exists(const std::string& table, std::stop_token stop) {
    try {
        const auto resource = client_->rest().tables_get(project_id_, dataset_, table, stop);
        std::vector<std::string>& strings = string_fields_[table];
        strings.clear();
        try {
            for (const auto& f :
                 google::schema_fields(resource).value_or(std::vector<google::SchemaField>{})) {
                if (strings::ascii_iequals(f.type, "STRING")) strings.push_back(f.name);
            }
        } catch (const google::GoogleError&) {
            // A schema of another shape is reported by the step that reads it.
            strings.clear();
        }
        return true;
    } catch (const google::GoogleError& e) {
        // Only a 404 says the table is missing: any other answer fails the run, naming the
        // request and what came back.
        if (is_not_found(e)) return false;
        // The status code is prefixed only for HTTP status errors; other kinds show their message
        // alone.
        const std::string status =
            e.kind() == google::ErrorKind::Status ? fmt::format("HTTP {}: ", e.code()) : "";
        throw EtlError::other(fmt::format("bigquery table get of {}.{} error: {}{}", dataset_,
                                          table, status, e.what()));
    }
}

// The STRING list is taken from the types the table will be declared with, using the same
// bq_field_data_type that build_table uses.
void BigQuerySink::create_table(const std::string& table, std::span<const ColumnType> columns,
                                const TransferConfig& config, std::stop_token stop) {
    json resource = build_table(project_id_, dataset_, table, columns, config);
    std::vector<std::string>& strings = string_fields_[table];
    strings.clear();
    for (const ColumnType& c : columns) {
        if (bq_field_data_type(c) == "STRING") strings.push_back(c.name);
    }
    BP_LOG_DEBUG(kLogTarget, "creating BigQuery table {}.{}.{}", project_id_, dataset_, table);
    try {
        client_->rest().tables_insert(project_id_, dataset_, resource, stop);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery table create error: {}", e.what()));
    }
}

// A table resource without numRows counts as 0 rows; a missing table gives nullopt.
std::optional<uint64_t> BigQuerySink::current_row_count(const std::string& table,
                                                        std::stop_token stop) {
    try {
        return client_->rest()
            .tables_get(project_id_, dataset_, table, stop)
            .root()
            .count("numRows")
            .value_or(0);
    } catch (const google::GoogleError& e) {
        if (is_not_found(e)) return std::nullopt;
        throw EtlError::other(fmt::format("bigquery table get error: {}", e.what()));
    }
}

// A table that is already gone counts as dropped.
void BigQuerySink::drop_table(const std::string& table, std::stop_token stop) {
    try {
        client_->rest().tables_delete(project_id_, dataset_, table, stop);
    } catch (const google::GoogleError& e) {
        if (is_not_found(e)) return;
        throw EtlError::other(fmt::format("bigquery table delete error: {}", e.what()));
    }
}

// A schema without fields gives an empty list rather than nullopt, and here a 404 throws instead
// of returning nullopt.
std::optional<std::vector<TableColumn>> BigQuerySink::table_columns(const std::string& table,
                                                                    std::stop_token stop) {
    try {
        const auto fields =
            google::schema_fields(client_->rest().tables_get(project_id_, dataset_, table, stop));
        std::vector<TableColumn> columns;
        if (fields) {
            for (const auto& f : *fields) {
                // A field without a mode is NULLABLE.
                columns.push_back(
                    {f.name, f.type, !f.mode || !strings::ascii_iequals(*f.mode, "REQUIRED")});
            }
        }
        return columns;
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery table get error: {}", e.what()));
    }
}

std::vector<std::string> BigQuerySink::add_missing_columns(const std::string& table,
                                                           std::span<const ColumnType> columns,
                                                           const TransferConfig& /*config*/,
                                                           std::stop_token stop) {
    // The resource goes back whole with its field list extended; its fields are checked first.
    json resource;
    try {
        // schema_fields is called only to validate the schema's shape, so a malformed schema
        // throws before anything is modified.
        google::Answer got = client_->rest().tables_get(project_id_, dataset_, table, stop);
        google::schema_fields(got);
        resource = std::move(got.doc());
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery table get (evolve) error: {}", e.what()));
    }
    json& schema = resource["schema"];
    if (!schema.is_object()) schema = json::object();  // absent or null: no fields yet
    std::vector<std::string> added;
    json fields = build_evolved_fields(schema.value("fields", json::array()), columns, added);
    // Nothing missing means no patch request is sent.
    if (added.empty()) return added;
    schema["fields"] = std::move(fields);
    try {
        client_->rest().tables_patch(project_id_, dataset_, table, resource, stop);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery schema patch (evolve) error: {}", e.what()));
    }
    // Runs only after the patch has succeeded, so the STRING cache gains just the columns that now
    // exist in the table.
    for (const ColumnType& c : columns) {
        if (std::find(added.begin(), added.end(), c.name) != added.end() &&
            bq_field_data_type(c) == "STRING")
            string_fields_[table].push_back(c.name);
    }
    return added;
}

// Only UInt64 fields are looked up, each taking the first table column whose name matches ignoring
// case. A field with no table column gets no entry and so falls back to INTEGER in table_type_of.
std::vector<FieldColumn> uint64_columns(const std::vector<arrow::Field>& fields,
                                        std::span<const google::SchemaField> table_fields) {
    std::vector<FieldColumn> out;
    for (const arrow::Field& f : fields) {
        if (f.type.id() != arrow::Type::UInt64) continue;
        const auto column = std::find_if(
            table_fields.begin(), table_fields.end(),
            [&](const google::SchemaField& t) { return strings::ascii_iequals(t.name, f.name); });
        if (column != table_fields.end()) out.push_back({f.name, column->type});
    }
    return out;
}

std::vector<FieldColumn> BigQuerySink::uint64_columns_of(const std::string& table,
                                                         const arrow::Schema& schema,
                                                         std::stop_token stop) const {
    const auto& fields = schema.fields();
    // A schema with no UInt64 field needs no table lookup, so no request is made at all.
    if (std::none_of(fields.begin(), fields.end(),
                     [](const arrow::Field& f) { return f.type.id() == arrow::Type::UInt64; })) {
        return {};
    }
    std::vector<google::SchemaField> table_fields;
    const std::string subject = fmt::format("bigquery table get of {}.{}", dataset_, table);
    // Retries the table get under kUploadRetry, with classify_bq_error deciding whether each
    // failure is retried. A table without a schema yields an empty field list.
    rt::retry(
        kUploadRetry, stop,
        [&](uint32_t) {
            try {
                table_fields = google::schema_fields(
                                   client_->rest().tables_get(project_id_, dataset_, table, stop))
                                   .value_or(std::vector<google::SchemaField>{});
            } catch (const google::GoogleError& e) {
                return classify_bq_error(e, "bigquery table get");
            }
            return rt::Verdict<void, EtlError>::done();
        },
        upload_retry_hooks<EtlError>(kLogTarget, subject, subject, &EtlError::other, sleep_));
    return uint64_columns(fields, table_fields);
}

uint64_t BigQuerySink::insert_batches(const std::string& table, arrow::SchemaPtr schema,
                                      const std::vector<arrow::RecordBatch>& batches,
                                      std::stop_token stop) {
    // No rows: no request, no stream, no insert-id sequence number taken.
    if (!any_rows(batches)) return 0;
    // A UInt64's form follows the column it goes into: the table's, which an existing destination
    // (and a staging table cloned from it) may have been given by hand.
    std::vector<FieldColumn> columns = uint64_columns_of(table, *schema, stop);
    // A value bound for a STRING column this run created, cloned or looked up goes as its text; a
    // UInt64's own entry above comes first.
    if (auto strings = string_fields_.find(table); strings != string_fields_.end())
        for (const std::string& name : strings->second) columns.push_back({name, "STRING"});
    // Both paths receive the same column list; when no earlier call filled string_fields_ for this
    // table, only the UInt64 entries apply.
    if (use_storage_write_) {
        return insert_batches_storage_write(table, schema, batches, columns, stop);
    }
    return insert_batches_insert_all(table, batches, columns, stop);
}

}  // namespace brindlepot::sink::bigquery
