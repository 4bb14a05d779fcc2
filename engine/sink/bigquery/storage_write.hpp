// The Storage Write writer: one COMMITTED stream per upload, chunks of at most 5000 rows appended
// at explicit offsets (an offset already written counts as done), the stream finalized at the end.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/google/storage.hpp"
#include "platform/runtime/retry.hpp"

namespace brindlepot::sink::bigquery {

// Done when the chunk is committed; otherwise the failure's text, transient or not.
using AppendVerdict = rt::Verdict<void, std::string>;

// What one AppendRows call's outcome means for its chunk (AlreadyExists on the call or as a
// response's result: committed by an earlier attempt, logged at INFO).
AppendVerdict judge_append(const google::AppendOutcome& outcome, std::string_view dataset,
                           std::string_view table, int64_t offset);

}  // namespace brindlepot::sink::bigquery
