// Errors of the Google client layer. Texts never carry a token, an assertion, a key or the text
// of a credentials file: they name the kind of failure, an endpoint or a byte offset instead.
#pragma once

#include <stdexcept>
#include <string>

namespace brindlepot::google {

enum class ErrorKind {
    Credentials,  // a credentials document could not be read or parsed
    Auth,         // no access token could be obtained
    Status,       // the REST service answered with an error status
    Transport,    // the HTTP client failed (connect, timeout, reading the answer), or the answer
                  // is not the JSON the call documents
    Grpc,         // a Storage API call ended with a non-OK gRPC status
    Invalid,      // a request could not be built (bad endpoint URL, ...)
    TooLarge,     // an answer passed its size limit: asking again would bring the same
};

class GoogleError : public std::runtime_error {
  public:
    // `code` is the HTTP status for Status errors and the gRPC status code for Grpc errors.
    GoogleError(ErrorKind kind, const std::string& message, int code = 0)
        : std::runtime_error(message), kind_(kind), code_(code) {}
    ErrorKind kind() const noexcept { return kind_; }
    int code() const noexcept { return code_; }

  private:
    ErrorKind kind_;
    int code_;
};

}  // namespace brindlepot::google
