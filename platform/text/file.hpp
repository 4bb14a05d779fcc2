// Small local files named by the caller (keys, certificates, credentials), read whole.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace brindlepot::text {

// Why a file could not be read; what() is the reason alone, for the caller to frame.
class FileReadError : public std::runtime_error {
  public:
    FileReadError(const std::string& reason, bool too_large)
        : std::runtime_error(reason), too_large_(too_large) {}
    // The file is larger than the bound asked for.
    bool too_large() const noexcept { return too_large_; }

  private:
    bool too_large_;
};

// The whole content of the regular file at `path`, at most `max_bytes` of it. Anything else is
// refused without waiting ("not a regular file"; a directory with the system's text): opening a
// FIFO waits for a writer, and a pipe or device may never end. Other failures carry the system's
// text.
std::string read_regular_file(const std::string& path,
                              std::optional<std::size_t> max_bytes = std::nullopt);

}  // namespace brindlepot::text
