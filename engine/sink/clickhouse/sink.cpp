#include "engine/sink/clickhouse/sink.hpp"

#include "engine/sink/clickhouse/insert_body.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::sink::clickhouse {
namespace {

// Digits only: a clock before 1970 gives a negative count, and the id carries no sign.
std::string new_session_id() {
    std::string id = text::epoch_nanos();
    if (id.front() == '-') id.erase(0, 1);
    return id;
}

}  // namespace

ClickHouseSink::ClickHouseSink(ClickHouseConfig config, rt::Sleep sleep)
    : config_(std::make_shared<const ClickHouseConfig>(std::move(config))),
      session_id_(new_session_id()),
      client_(config_),
      insert_counter_(std::make_shared<std::atomic<uint64_t>>(0)),
      zstd_contexts_(std::make_shared<ZstdContexts>()),
      sleep_(std::move(sleep)) {}

}  // namespace brindlepot::sink::clickhouse
