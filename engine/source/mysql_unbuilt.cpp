// MySQL sources are declared for the attempt's relational branch but not read by this build.
#include "engine/core/error.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot::source {
namespace {
[[noreturn]] void unbuilt() {
    throw EtlError::config("this build does not read MySQL sources yet");
}
}  // namespace

void transfer_partition_mysql(Partition, const MySqlSource&, const SelectPlan&,
                              const TransferConfig&, SendCtx, const std::optional<std::string>&,
                              const std::optional<std::string>&, const std::optional<std::string>&,
                              const ChunkPlan*, std::stop_token) {
    unbuilt();
}

}  // namespace brindlepot::source
