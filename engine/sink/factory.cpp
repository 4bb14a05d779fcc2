#include "engine/sink/factory.hpp"

#include <utility>
#include <variant>

namespace brindlepot {

SinkPtr build_sink(DestinationConfig destination) {
    if (destination.get_if<DestinationConfig::ClickHouse>()) {
        throw EtlError::other("this build does not write to ClickHouse yet");
    }
    throw EtlError::other("this build does not write to BigQuery yet");
}

}  // namespace brindlepot
