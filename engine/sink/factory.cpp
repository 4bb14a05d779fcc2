#include "engine/sink/factory.hpp"

#include <memory>
#include <utility>

#include "engine/sink/bigquery/sink.hpp"
#include "engine/sink/clickhouse/sink.hpp"
#include "engine/source/bigquery/client.hpp"

namespace brindlepot {

namespace {

SinkPtr build_bigquery_sink(BigQueryDestConfig config) {
    auto resolved = source::bigquery::resolve_bq_client_config(config.credentials_json,
                                                               config.credentials_file);
    std::optional<std::string> project = config.project_id ? config.project_id : resolved.project;
    if (!project) {
        throw EtlError::config(
            "bigquery project_id could not be resolved from credentials; pass project_id "
            "explicitly");
    }
    auto client = source::bigquery::open_bq_client(resolved.config);
    return std::make_shared<sink::bigquery::BigQuerySink>(
        std::move(*project), std::move(config.dataset_id), std::move(client),
        config.write_method == WriteMethod::StorageWrite);
}

}  // namespace

SinkPtr build_sink(DestinationConfig destination) {
    if (auto* ch = destination.get_if<DestinationConfig::ClickHouse>()) {
        return std::make_shared<sink::clickhouse::ClickHouseSink>(std::move(*ch));
    }
    return build_bigquery_sink(std::move(*destination.get_if<DestinationConfig::BigQuery>()));
}

}  // namespace brindlepot
