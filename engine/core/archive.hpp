#pragma once
// Parquet archive of the batches a reader sends to ClickHouse: one object per reader per attempt
// in an S3-compatible store, under
//   [prefix/]table/dt=YYYY-MM-DD/run=SECONDS/part-NAME.parquet

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/core/config.hpp"
#include "engine/core/error.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot {

namespace s3 {
class Client;
}

class S3ArchiveWriter;

// One per attempt, shared read-only by every reader of the attempt.
struct ArchiveRunInfo {
    std::string prefix;  // as configured; slashes are trimmed only in keys
    std::string dest_table;
    std::string run_date;  // UTC "%Y-%m-%d" of the archive's clock reading
    std::string run_id;    // the same reading in whole seconds since the epoch
    std::shared_ptr<const s3::Client> store;
    ArchiveCompression compression = ArchiveCompression::Zstd;

    // Opens the Parquet object of one reader; contacts nothing. Throws EtlError (plain message)
    // when the schema cannot be written as Parquet.
    S3ArchiveWriter writer_for(std::string_view part_name, const arrow::SchemaPtr& schema) const;
};

// None without configuration; else the run information with a client built from the AWS_*
// environment overridden by the explicit settings. Throws EtlError::Config when the client
// cannot be built.
std::shared_ptr<const ArchiveRunInfo> build_archive_run_info(std::optional<S3ArchiveConfig> config,
                                                             std::string_view dest_table);
// The same with a given clock reading (tests).
std::shared_ptr<const ArchiveRunInfo> build_archive_run_info(
    std::optional<S3ArchiveConfig> config, std::string_view dest_table,
    std::chrono::system_clock::time_point now);

// The joined key text of one reader's object.
std::string archive_key(std::string_view prefix, std::string_view dest_table,
                        std::string_view run_date, std::string_view run_id,
                        std::string_view part_name);

// One reader's Parquet object. Row groups go to the upload as they complete; the object appears
// under its key only when close() succeeds. Dropped without close() (or after a failure), it
// leaves no object, and a multipart upload already begun is aborted.
class S3ArchiveWriter {
  public:
    S3ArchiveWriter(S3ArchiveWriter&&) noexcept;
    S3ArchiveWriter& operator=(S3ArchiveWriter&&) noexcept;
    ~S3ArchiveWriter();

    // Blocks while completed row groups are being handed to the upload. Throws EtlError.
    void write(const arrow::RecordBatch& batch, std::stop_token stop = {});
    // Writes the open row group and the footer and finishes the upload. Throws EtlError.
    void close(std::stop_token stop = {});

    const std::string& key() const { return key_; }

  private:
    friend struct ArchiveRunInfo;
    struct State;
    S3ArchiveWriter(std::string key, std::unique_ptr<State> state);

    std::string key_;
    std::unique_ptr<State> state_;
};

}  // namespace brindlepot
