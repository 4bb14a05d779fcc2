// build_sink: turns a destination description into the shared destination object of one attempt.
#pragma once

#include "engine/core/config.hpp"
#include "engine/core/sink.hpp"

namespace brindlepot {

// Throws EtlError; the destination's own construction errors pass unchanged.
SinkPtr build_sink(DestinationConfig destination);

}  // namespace brindlepot
