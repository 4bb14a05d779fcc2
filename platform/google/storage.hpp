// BigQuery Storage Read and Write API over gRPC (our own .proto subset, see proto/).
//
// Every call carries a bearer token and the `x-goog-request-params` routing header naming the
// resource it acts on, its value percent-encoded as Google's own clients send it. The channel's
// receive limit is raised above gRPC's 4 MiB default: one ReadRows answer holds a whole Arrow
// record batch. Unary calls retry Unavailable twice; a ReadRows stream that breaks with
// Unavailable is opened again at the row offset it had reached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot::google {

class TokenSource;

// BRINDLEPOT_BIGQUERY_STORAGE_URL when set (scheme://host:port; plain-text gRPC only for
// http://), else https://bigquerystorage.googleapis.com:443.
std::string storage_url();

// "Unavailable", "DeadlineExceeded", ... (the code's name in words joined without spaces).
std::string_view grpc_code_name(int code);
// gRPC codes a caller may retry: Unavailable, DeadlineExceeded, ResourceExhausted, Aborted,
// Internal.
bool grpc_code_transient(int code);

struct RpcStatus {
    int code = 0;
    std::string message;
    bool ok() const { return code == 0; }
    // "{code name}: {message}".
    std::string display() const;
};

struct ReadSessionRequest {
    std::string parent;  // projects/{project}
    std::string table;   // projects/{p}/datasets/{d}/tables/{t}
    std::vector<std::string> selected_fields;
    std::string row_restriction;
    int32_t max_stream_count = 0;
};

struct ReadSession {
    std::string name;
    arrow::SchemaPtr schema;  // the session's Arrow schema (null when the session has no streams)
    std::vector<std::string> streams;
};

// The batches of one read stream, in stream order.
// One ReadRows answer's Arrow batch as it was received (it holds the received buffers), so that
// decoding it can run on another thread while the stream receives the next answer.
class WireBatch {
  public:
    ~WireBatch();
    WireBatch(WireBatch&&) noexcept;
    WireBatch& operator=(WireBatch&&) noexcept;

    int64_t num_rows() const;
    // Throws arrow::ArrowError for a malformed batch.
    arrow::RecordBatch decode() const;

  private:
    friend class ReadRowsStream;
    struct Parts;
    explicit WireBatch(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

class ReadRowsStream {
  public:
    ~ReadRowsStream();
    ReadRowsStream(ReadRowsStream&&) noexcept;
    ReadRowsStream& operator=(ReadRowsStream&&) noexcept;

    // The next batch, or nullopt at the end of the stream. Throws GoogleError{Grpc} when the
    // stream fails (after resuming), GoogleError{Auth}, arrow::ArrowError for a malformed batch,
    // rt::Cancelled when `stop` was requested.
    std::optional<arrow::RecordBatch> next(std::stop_token stop = {});
    // The same, the batch left in wire form for the caller to decode; only its metadata has been
    // read (for the row count), so a malformed body shows in WireBatch::decode.
    std::optional<WireBatch> next_wire(std::stop_token stop = {});
    // Rows delivered so far (where a resumed read starts).
    int64_t offset() const;

  private:
    friend class StorageClient;
    struct State;
    explicit ReadRowsStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A writer schema: a serialized google.protobuf.DescriptorProto, parsed once and sent with every
// append.
class WriterSchema {
  public:
    // Throws GoogleError{Invalid} when the bytes are not a DescriptorProto.
    explicit WriterSchema(std::string_view serialized_descriptor);
    ~WriterSchema();
    WriterSchema(WriterSchema&&) noexcept;
    WriterSchema& operator=(WriterSchema&&) noexcept;

  private:
    friend class StorageClient;
    struct Proto;
    std::unique_ptr<Proto> proto_;
};

struct AppendRowError {
    int64_t index = 0;
    std::string message;
};

struct AppendResponse {
    std::vector<AppendRowError> row_errors;
    std::optional<RpcStatus> error;  // the response's result when it is an error
    std::optional<int64_t> offset;   // the append result's offset, when the service sent one
};

// What one AppendRows call (one request) gave: either the call failed before answering
// (`call_error`), or its responses in order, ended by `stream_error` when the call ended with a
// non-OK status.
struct AppendOutcome {
    std::optional<RpcStatus> call_error;
    std::vector<AppendResponse> responses;
    std::optional<RpcStatus> stream_error;
};

class StorageClient {
  public:
    // Throws GoogleError{Invalid} for a URL that is not http:// or https://.
    StorageClient(const std::string& url, std::shared_ptr<TokenSource> tokens);
    ~StorageClient();

    // CreateReadSession with the Arrow data format. Throws GoogleError{Grpc|Auth}.
    ReadSession create_read_session(const ReadSessionRequest& request, std::stop_token stop = {});
    // ReadRows on one of the session's streams from `offset`.
    ReadRowsStream read_rows(const ReadSession& session, const std::string& stream,
                             int64_t offset = 0);

    // CreateWriteStream of type COMMITTED on a table path; the stream's name.
    std::string create_write_stream(std::string_view table_path, std::stop_token stop = {});
    // One AppendRows call carrying one request: writer schema, rows, offset.
    AppendOutcome append_rows(std::string_view write_stream, const WriterSchema& schema,
                              std::span<const std::string> rows, int64_t offset,
                              std::stop_token stop = {});
    // FinalizeWriteStream; the stream's row count.
    int64_t finalize_write_stream(std::string_view name, std::stop_token stop = {});

    struct Impl;  // shared with the read streams it opened

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace brindlepot::google
