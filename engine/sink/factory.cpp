/*
 * Turns a destination configuration into a shared sink. A ClickHouse destination gets a
 * ClickHouseSink; any other destination is taken as BigQuery and connected with its credentials
 * before its sink is built.
 */
#include "engine/sink/factory.hpp"

#include <memory>
#include <utility>

#include "engine/bigquery/client.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "engine/sink/clickhouse/sink.hpp"

namespace brindlepot {

namespace {

SinkPtr build_bigquery_sink(BigQueryDestConfig config) {
    auto connected =
        connect_bq(config.credentials_json, config.credentials_file, config.project_id);
    // The last argument is true only for WriteMethod::StorageWrite.
    return std::make_shared<sink::bigquery::BigQuerySink>(
        std::move(connected.project), std::move(config.dataset_id), std::move(connected.client),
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
