#pragma once
// One object written as a stream of bytes: buffered up to one part, stored with a single PUT when
// it stays within that size, else sent as a multipart upload of fixed-size parts with a bounded
// number in flight. Nothing is visible under the key until finish() succeeds; an upload that is
// dropped or fails after its multipart upload began is aborted, best effort, so no billed parts
// linger.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/s3/client.hpp"

namespace brindlepot::s3 {

class Upload {
  public:
    static constexpr size_t kPartSize = 10 * 1024 * 1024;
    static constexpr size_t kMaxPartsInFlight = 8;

    // `part_size` is for tests; S3 wants at least 5 MiB for every part but the last.
    Upload(std::shared_ptr<const Client> client, std::string path, size_t part_size = kPartSize);
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    // Takes the bytes; blocks while the maximum number of parts is in flight. Part uploads run
    // on the current runtime's blocking pool (inline when there is no runtime). Throws S3Error.
    void write(const uint8_t* data, size_t size, std::stop_token stop = {});
    // Stores the object; throws S3Error. After a failure the upload is aborted.
    void finish(std::stop_token stop = {});

    bool multipart() const { return upload_id_.has_value(); }

  private:
    void send_part(std::stop_token stop);
    void wait_oldest(std::stop_token stop);
    void abort_quietly() noexcept;

    std::shared_ptr<const Client> client_;
    std::string path_;
    size_t part_size_;
    std::vector<uint8_t> buffer_;
    std::optional<std::string> upload_id_;
    std::deque<rt::Task<std::string>> in_flight_;
    std::vector<std::string> etags_;
    int next_part_ = 1;
    bool done_ = false;
};

}  // namespace brindlepot::s3
