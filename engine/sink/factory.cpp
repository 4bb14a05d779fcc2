#include "engine/sink/factory.hpp"

#include <memory>
#include <utility>

#include "engine/sink/clickhouse/sink.hpp"

namespace brindlepot {

SinkPtr build_sink(DestinationConfig destination) {
    if (auto* ch = destination.get_if<DestinationConfig::ClickHouse>()) {
        return std::make_shared<sink::clickhouse::ClickHouseSink>(std::move(*ch));
    }
    throw EtlError::other("this build does not write to BigQuery yet");
}

}  // namespace brindlepot
