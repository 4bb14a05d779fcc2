// MySQL sources are declared for the attempt's relational branch but not read by this build.
#include "engine/core/error.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot::source {
namespace {
[[noreturn]] void unbuilt() {
    throw EtlError::config("this build does not read MySQL sources yet");
}
}  // namespace

void transfer_partition_mysql(const Partition&, const MySqlSource&, const ReadJob&,
                              const SendCtx&) {
    unbuilt();
}

}  // namespace brindlepot::source
