// Keyset chunked reads are not part of this build: the plan is refused before anything is
// created, so a transfer with chunk_rows fails cleanly instead of half-running.
#include "engine/core/error.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot::source {

ChunkPlan build_chunk_plan(const TransferConfig&, const SelectPlan&, const std::vector<ColumnType>&,
                           std::uint64_t, std::optional<std::string>, std::optional<std::string>,
                           std::optional<std::string>) {
    throw EtlError::config(
        "chunk_rows (keyset resumable reads) is not supported by this build; drop chunk_rows to "
        "read with range partitions");
}

}  // namespace brindlepot::source
