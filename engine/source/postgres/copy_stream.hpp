// COPY OUT of one statement, read without blocking past a stop request.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "engine/source/postgres/connection.hpp"

namespace brindlepot::source::postgres {

class CopyStream {
  public:
    // Starts the statement; throws its error (the server's, or the client's) when the server
    // does not open COPY OUT, and the cancellation error when `stop` is requested.
    CopyStream(PgConn& conn, const std::string& sql, std::stop_token stop);
    // A stream left before its end asks the server to stop sending.
    ~CopyStream();
    CopyStream(const CopyStream&) = delete;
    CopyStream& operator=(const CopyStream&) = delete;

    // Replaces `out` with the next rows, about `max_bytes` of them; false once the stream has
    // ended (its final status checked, so a server error in mid-stream is thrown as that error).
    // A stop request cancels the statement on the server and throws the cancellation error.
    bool next(std::string& out, std::size_t max_bytes = 256 * 1024);

  private:
    void finish_stream();

    PgConn& conn_;
    std::stop_token stop_;
    std::unique_ptr<StopLink> stop_link_;
    bool done_ = false;
};

}  // namespace brindlepot::source::postgres
