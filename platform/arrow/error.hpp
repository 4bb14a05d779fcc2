#pragma once

#include <stdexcept>
#include <string>

namespace brindlepot::arrow {

// Every failure of the Arrow layer: invalid types, batches that do not match their schema,
// malformed IPC input. Engine code wraps it into its own error kind.
class ArrowError : public std::runtime_error {
  public:
    explicit ArrowError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace brindlepot::arrow
