#include "engine/core/sink.hpp"

#include <unordered_set>

#include "engine/core/strings.hpp"

namespace brindlepot {

std::optional<std::pair<std::string, std::string>> Sink::read_chunk_state(const TransferConfig&,
                                                                          std::stop_token) {
    return std::nullopt;
}

void Sink::persist_chunk_cursor(const TransferConfig&, const std::optional<std::string>&,
                                const std::string&, const std::string&, uint64_t, std::stop_token) {
    throw EtlError::internal(
        "persist_chunk_cursor: this destination does not support chunked resumable reads");
}

void Sink::merge_into(const std::string&, const std::string&, std::span<const std::string>,
                      std::span<const ColumnType>, const std::optional<std::string>&, bool, bool,
                      const std::optional<std::string>&, std::stop_token) {
    throw EtlError::internal(
        "merge_into: this destination does not use staged-merge incremental writes");
}

void Sink::insert_select(const std::string&, const std::string&, std::span<const ColumnType>,
                         std::stop_token) {
    throw EtlError::internal(
        "insert_select: this destination does not support staged insert-select promotion");
}

std::vector<const ColumnType*> missing_columns(std::span<const std::string> existing,
                                               std::span<const ColumnType> wanted,
                                               bool case_insensitive) {
    std::unordered_set<std::string> have;
    have.reserve(existing.size());
    for (const auto& name : existing)
        have.insert(case_insensitive ? strings::ascii_lower(name) : name);
    std::vector<const ColumnType*> out;
    for (const auto& col : wanted) {
        bool present = case_insensitive ? have.count(strings::ascii_lower(col.name)) != 0
                                        : have.count(col.name) != 0;
        if (!present) out.push_back(&col);
    }
    return out;
}

}  // namespace brindlepot
