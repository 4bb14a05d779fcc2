/*
 * Implements the BigQuery Storage client over gRPC: one channel and two stubs are built from a URL
 * and held in an `Impl`, which every `ReadRowsStream` opened from the client also shares. The
 * unary calls (CreateReadSession, CreateWriteStream, FinalizeWriteStream) build a fresh
 * `CallContext` on each attempt and run under `unary_with_retry`, which retries Unavailable and
 * turns any other failure into `GoogleError{Grpc}`. ReadRows and AppendRows are opened through
 * hand-built method descriptors with `ByteBuffer` messages. ReadRows answers are scanned by
 * `wire::read_rows_batch` and decoded later. AppendRows requests are encoded into one slice by
 * `append_request`. A `ReadRowsStream` keeps its row offset so a broken stream reopens where it
 * stopped, while `append_rows` makes one attempt and reports failures in its `AppendOutcome`.
 */
#include "platform/google/storage.hpp"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/arrow/ipc.hpp"
#include "platform/google/auth.hpp"
#include "platform/google/error.hpp"
#include "platform/google/proto/storage.grpc.pb.h"
#include "platform/google/proto/storage.pb.h"
#include "platform/google/wire.hpp"
#include "platform/runtime/retry.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::google {

namespace pb = ::google::cloud::bigquery::storage::v1;

namespace {

// 256 MiB. A ReadRows answer larger than this is refused by gRPC, and the read ends with a status
// error.
constexpr int kReceiveLimit = 256 * 1024 * 1024;
constexpr auto kUnaryDeadline = std::chrono::minutes(2);
// Append gets a longer deadline than the unary calls. ReadRows sets no deadline, so only the
// channel keepalive bounds a stalled read.
constexpr auto kAppendDeadline = std::chrono::minutes(5);

// The integer is gRPC's StatusCode value, which `grpc_code_name` and `grpc_code_transient` read
// back.
RpcStatus to_status(const grpc::Status& s) {
    return RpcStatus{static_cast<int>(s.error_code()), s.error_message()};
}

// The numeric code travels with the error, so a caller can test it with `grpc_code_transient`.
[[noreturn]] void grpc_fail(const RpcStatus& s) {
    throw GoogleError(ErrorKind::Grpc, s.display(), s.code);
}

// Bearer token, routing header, deadline and cancellation for one call.
class CallContext {
  public:
    // The stop callback is registered before the token is fetched. If stop is already requested it
    // runs at once, on an already built context, because `ctx_` is declared first.
    CallContext(TokenSource& tokens, std::string_view param, std::string_view resource,
                std::optional<std::chrono::system_clock::duration> deadline, std::stop_token stop)
        : cancel_(stop, [this] { ctx_.TryCancel(); }) {
        std::string token;
        // A token failure is reported as Auth, keeping its message, so callers can tell
        // credentials apart from RPC failures.
        try {
            token = tokens.token(stop);
        } catch (const GoogleError& e) {
            throw GoogleError(ErrorKind::Auth, e.what());
        }
        ctx_.AddMetadata("authorization", "Bearer " + token);
        // The routing header reads "param=encoded resource", for example "parent=" followed by the
        // encoded table path.
        ctx_.AddMetadata("x-goog-request-params",
                         fmt::format("{}={}", param, text::percent_encode(resource)));
        // The deadline counts from construction, and a context is built per attempt, so each retry
        // gets the full deadline again.
        if (deadline) ctx_.set_deadline(std::chrono::system_clock::now() + *deadline);
    }
    grpc::ClientContext* get() { return &ctx_; }

  private:
    // Must stay declared before `cancel_`: members are built in declaration order and destroyed in
    // reverse, so the callback never sees an unbuilt or destroyed context.
    grpc::ClientContext ctx_;
    std::stop_callback<std::function<void()>> cancel_;
};

// Unary calls and a broken ReadRows stream: 3 attempts, 100 ms more wait after each failure.
constexpr rt::RetryPolicy kUnavailableRetry{
    3, {std::chrono::milliseconds(100), rt::Backoff::Growth::Linear}};

// A failed call's outcome: only Unavailable is worth another attempt. A call ended by our own
// stop request is cancelled, whatever status it ended with.
template <typename T>
rt::Verdict<T, RpcStatus> judge_failure(const grpc::Status& s, const std::stop_token& stop) {
    // Checked before the status, so a call cut short by our own `TryCancel` raises `rt::Cancelled`
    // instead of a Grpc error carrying Cancelled.
    if (stop.stop_requested()) throw rt::Cancelled();
    if (s.error_code() == grpc::StatusCode::UNAVAILABLE) {
        return rt::Verdict<T, RpcStatus>::retry(to_status(s));
    }
    return rt::Verdict<T, RpcStatus>::fail(to_status(s));
}

// Runs a unary call, retrying Unavailable with short waits.
template <typename Call>
void unary_with_retry(Call&& call, std::stop_token stop) {
    // The attempt number is unused. `give_up` receives a status and throws it as
    // `GoogleError{Grpc}`, since `grpc_fail` never returns.
    rt::retry(kUnavailableRetry, stop,
              [&](std::uint32_t) {
                  grpc::Status s = call();
                  if (s.ok()) return rt::Verdict<void, RpcStatus>::done();
                  return judge_failure<void>(s, stop);
              },
              {.give_up = [](RpcStatus s, std::uint32_t, bool) { grpc_fail(s); }});
}

}  // namespace

std::string storage_url() {
    // An empty variable counts as unset.
    const char* env = std::getenv("BRINDLEPOT_BIGQUERY_STORAGE_URL");
    return env && *env ? std::string(env) : "https://bigquerystorage.googleapis.com:443";
}

std::string_view grpc_code_name(int code) {
    // The position in this array is the gRPC StatusCode value (0 Ok through 16 Unauthenticated),
    // so the order must not change.
    static constexpr std::string_view kNames[] = {
        "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
        "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
        "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
        "DataLoss", "Unauthenticated"};
    // Codes outside 0..16, such as -1 or 17, read as "Unknown", the same as code 2.
    if (code < 0 || code >= static_cast<int>(std::size(kNames))) return "Unknown";
    return kNames[code];
}

// Wider than the internal retry, which only retries Unavailable. This set is for callers making
// their own retry decisions.
bool grpc_code_transient(int code) {
    switch (static_cast<grpc::StatusCode>(code)) {
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::DEADLINE_EXCEEDED:
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
        case grpc::StatusCode::ABORTED:
        case grpc::StatusCode::INTERNAL:
            return true;
        default:
            return false;
    }
}

std::string RpcStatus::display() const {
    return fmt::format("{}: {}", grpc_code_name(code), message);
}

struct StorageClient::Impl {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::BigQueryRead::Stub> read;
    std::unique_ptr<pb::BigQueryWrite::Stub> write;
    std::optional<grpc::internal::RpcMethod> read_rows_method;
    std::optional<grpc::internal::RpcMethod> append_method;
    std::shared_ptr<TokenSource> tokens;
};

StorageClient::StorageClient(const std::string& url, std::shared_ptr<TokenSource> tokens)
    : impl_(std::make_shared<Impl>()) {
    std::shared_ptr<grpc::ChannelCredentials> creds;
    std::string target;
    if (url.starts_with("http://")) {
        creds = grpc::InsecureChannelCredentials();
        target = url.substr(7);
    } else if (url.starts_with("https://")) {
        creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
        target = url.substr(8);
    }
    while (!target.empty() && target.back() == '/') target.pop_back();
    if (!creds || target.empty() || target.find('/') != std::string::npos) {
        throw GoogleError(ErrorKind::Invalid,
                          fmt::format("invalid BigQuery Storage URL '{}': expected "
                                      "http://host:port or https://host[:port]",
                                      url));
    }
    if (url.starts_with("https://") && target.find(':') == std::string::npos) target += ":443";
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(kReceiveLimit);
    // -1 lifts gRPC's send limit, so an append request's size is limited only by the service.
    args.SetMaxSendMessageSize(-1);
    // A vanished peer must not hold a read forever.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
    // Pings every 30 s and drops the connection when no reply arrives within 10 s, which ends a
    // blocked Read with an error.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
    args.SetUserAgentPrefix("brindlepot");
    impl_->channel = grpc::CreateCustomChannel(target, creds, args);
    impl_->read = pb::BigQueryRead::NewStub(impl_->channel);
    impl_->write = pb::BigQueryWrite::NewStub(impl_->channel);
    // Hand-built descriptors let these two streaming calls carry raw `ByteBuffer`s instead of
    // generated message types. The path strings must match the service's method names exactly.
    impl_->read_rows_method.emplace("/google.cloud.bigquery.storage.v1.BigQueryRead/ReadRows",
                                    grpc::internal::RpcMethod::SERVER_STREAMING, impl_->channel);
    impl_->append_method.emplace("/google.cloud.bigquery.storage.v1.BigQueryWrite/AppendRows",
                                 grpc::internal::RpcMethod::BIDI_STREAMING, impl_->channel);
    // The token source lives in `Impl`, so streams opened from this client keep it even if the
    // client is destroyed.
    impl_->tokens = std::move(tokens);
}

StorageClient::~StorageClient() = default;

ReadSession StorageClient::create_read_session(const ReadSessionRequest& request,
                                               std::stop_token stop) {
    pb::CreateReadSessionRequest req;
    req.set_parent(request.parent);
    req.set_max_stream_count(request.max_stream_count);
    auto* session = req.mutable_read_session();
    session->set_table(request.table);
    // Arrow format makes rows arrive as Arrow IPC batches, and `arrow_schema` is read from the
    // answer below.
    session->set_data_format(pb::ARROW);
    auto* options = session->mutable_read_options();
    for (const auto& f : request.selected_fields) options->add_selected_fields(f);
    options->set_row_restriction(request.row_restriction);

    pb::ReadSession answer;
    // The request is built once and reused by every attempt; `answer` is filled by the attempt
    // that succeeds.
    unary_with_retry(
        [&] {
            CallContext ctx(*impl_->tokens, "read_session.table", request.table, kUnaryDeadline,
                            stop);
            return impl_->read->CreateReadSession(ctx.get(), req, &answer);
        },
        stop);
    ReadSession out;
    out.name = answer.name();
    for (const auto& s : answer.streams()) out.streams.push_back(s.name());
    const std::string& schema = answer.arrow_schema().serialized_schema();
    // With no schema, `out.schema` stays null, and any rows a stream later sends for this session
    // are refused in `take_answer`.
    if (!schema.empty()) {
        out.schema = arrow::ipc::read_schema_message(
            {reinterpret_cast<const uint8_t*>(schema.data()), schema.size()});
    }
    return out;
}

// The slices keep the received buffers alive, so the spans in `batch` remain valid after the
// stream's `ByteBuffer` is reused for the next answer.
struct WireBatch::Parts {
    // The answer's received buffers, which `batch` points into.
    std::vector<grpc::Slice> slices;
    std::vector<wire::Bytes> batch;
    arrow::SchemaPtr schema;
    int64_t rows = 0;
};

WireBatch::WireBatch(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
WireBatch::~WireBatch() = default;
WireBatch::WireBatch(WireBatch&&) noexcept = default;
WireBatch& WireBatch::operator=(WireBatch&&) noexcept = default;

int64_t WireBatch::num_rows() const { return parts_->rows; }

// Decoding only reads the held buffers, so it can run repeatedly, or on another thread while the
// stream keeps receiving.
arrow::RecordBatch WireBatch::decode() const {
    return arrow::ipc::read_record_batch_message(std::span<const wire::Bytes>(parts_->batch),
                                                 parts_->schema);
}

struct ReadRowsStream::State {
    std::shared_ptr<StorageClient::Impl> impl;
    arrow::SchemaPtr schema;
    std::string stream;
    // Rows delivered so far. It is sent as the request offset each time the stream is opened or
    // reopened.
    int64_t offset = 0;
    // A new context is made on each open, because a ClientContext can serve only one call.
    std::unique_ptr<grpc::ClientContext> ctx;
    // Answers stay in wire form: the Arrow batch is decoded straight from the received slices.
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader;
    bool done = false;
    // Reused per answer, so steady reading allocates nothing here.
    grpc::ByteBuffer answer;
    std::vector<wire::Bytes> pieces;
    // next() lets the previous answer go only after the next one arrived: freed at once, its
    // slices would often be handed back to the system and the next answer be read into fresh
    // pages.
    std::optional<WireBatch> held;

    // Fills the context itself instead of using `CallContext`, because the context must live in
    // `State` for the whole stream. No deadline is set.
    void open(std::stop_token stop) {
        ctx = std::make_unique<grpc::ClientContext>();
        std::string token;
        try {
            token = impl->tokens->token(stop);
        } catch (const GoogleError& e) {
            throw GoogleError(ErrorKind::Auth, e.what());
        }
        ctx->AddMetadata("authorization", "Bearer " + token);
        ctx->AddMetadata("x-goog-request-params", "read_stream=" + text::percent_encode(stream));
        pb::ReadRowsRequest req;
        req.set_read_stream(stream);
        req.set_offset(offset);
        // The factory returns an owning raw pointer, and the call starts here with `req` as its
        // single request.
        reader.reset(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
            impl->channel.get(), *impl->read_rows_method, ctx.get(), req));
    }

    // The batch the last answer carries, nullopt when it carries none.
    std::optional<WireBatch> take_answer() {
        auto parts = std::make_unique<WireBatch::Parts>();
        // Dump splits the buffer into slices that share its memory, so the batch is found without
        // copying.
        if (!answer.Dump(&parts->slices).ok()) {
            throw GoogleError(ErrorKind::Invalid, "ReadRows answer could not be read");
        }
        // `pieces` is reused across answers. It only views the slices, which `parts` owns.
        pieces.clear();
        for (const auto& s : parts->slices) pieces.emplace_back(s.begin(), s.size());
        wire::read_rows_batch(pieces, parts->batch);
        // An answer can carry no serialized batch. It yields nullopt, and `next_wire` keeps
        // reading.
        if (parts->batch.empty()) return std::nullopt;
        if (!schema) {
            throw GoogleError(ErrorKind::Invalid,
                              "ReadRows sent rows for a session without "
                              "an Arrow schema");
        }
        parts->schema = schema;
        // Only the batch's metadata is read here to get the row count; a malformed body surfaces
        // later in `decode`.
        parts->rows =
            arrow::ipc::record_batch_message_rows(std::span<const wire::Bytes>(parts->batch));
        return WireBatch(std::move(parts));
    }
};

ReadRowsStream::ReadRowsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReadRowsStream::~ReadRowsStream() {
    // Cancels an unfinished call and waits in Finish so the reader is not destroyed with the call
    // open. A moved-from, finished or never-opened stream has nothing to close.
    if (state_ && state_->reader && !state_->done) {
        state_->ctx->TryCancel();
        state_->reader->Finish();
    }
}
ReadRowsStream::ReadRowsStream(ReadRowsStream&&) noexcept = default;
ReadRowsStream& ReadRowsStream::operator=(ReadRowsStream&&) noexcept = default;

int64_t ReadRowsStream::offset() const { return state_->offset; }

std::optional<arrow::RecordBatch> ReadRowsStream::next(std::stop_token stop) {
    auto wired = next_wire(stop);
    // The previous batch is released here, only after `next_wire` has received the next answer,
    // and `decode` reads from the held one.
    state_->held = std::move(wired);
    if (!state_->held) return std::nullopt;
    return state_->held->decode();
}

std::optional<WireBatch> ReadRowsStream::next_wire(std::stop_token stop) {
    State& st = *state_;
    // After the stream ended, or after giving up on a failure, every later call returns nullopt
    // without reopening.
    if (st.done) return std::nullopt;
    using Verdict = rt::Verdict<std::optional<WireBatch>, RpcStatus>;
    // An attempt reads on from the offset reached: through a broken stream's reopening, no row
    // is read twice.
    const auto attempt = [&](std::uint32_t) {
        // A previous attempt's failure reset the reader, so this reopens the stream at
        // `st.offset`.
        if (!st.reader) st.open(stop);
        for (;;) {
            bool got;
            {
                // The callback exists only around the blocking Read. A stop during it cancels the
                // call, Read returns false, and `judge_failure` then raises Cancelled.
                std::stop_callback cancel(stop, [&st] { st.ctx->TryCancel(); });
                got = st.reader->Read(&st.answer);
            }
            if (!got) break;
            auto batch = st.take_answer();
            // Answers without a batch are skipped and leave the offset unchanged.
            if (!batch) continue;
            // The offset moves before returning, so a break on a later read resumes after this
            // batch. For example, offset 0 plus 1000 rows gives 1000, and a reopen requests offset
            // 1000.
            st.offset += batch->num_rows();
            return Verdict::done(std::move(batch));
        }
        grpc::Status s = st.reader->Finish();
        // Reset so the next attempt, or the next call, opens a fresh call.
        st.reader.reset();
        if (s.ok()) {
            st.done = true;
            return Verdict::done(std::nullopt);
        }
        // On Unavailable the retry loop calls `attempt` again, which reopens at the current
        // offset. The attempt budget starts over on each `next_wire` call.
        return judge_failure<std::optional<WireBatch>>(s, stop);
    };
    return rt::retry(kUnavailableRetry, stop, attempt,
                     {.give_up = [&st](RpcStatus s, std::uint32_t, bool) {
                         // Marks the stream ended before throwing, so a caller that keeps calling
                         // gets nullopt instead of another reopen.
                         st.done = true;
                         grpc_fail(s);
                     }});
}

// Nothing is sent here: the first `next_wire` opens the call at `offset`.
ReadRowsStream StorageClient::read_rows(const ReadSession& session, const std::string& stream,
                                        int64_t offset) {
    auto st = std::make_unique<ReadRowsStream::State>();
    st->impl = impl_;
    st->schema = session.schema;
    st->stream = stream;
    st->offset = offset;
    return ReadRowsStream(std::move(st));
}

struct WriterSchema::Proto {
    std::string serialized_schema;  // a ProtoSchema message, ready to splice into requests
};

WriterSchema::WriterSchema(std::string_view serialized_descriptor)
    : proto_(std::make_unique<Proto>()) {
    pb::ProtoSchema schema;
    if (!schema.mutable_proto_descriptor()->ParseFromArray(
            serialized_descriptor.data(), static_cast<int>(serialized_descriptor.size()))) {
        throw GoogleError(ErrorKind::Invalid, "writer schema is not a serialized DescriptorProto");
    }
    // Serialized once, so each append splices these bytes in without serializing again.
    proto_->serialized_schema = schema.SerializeAsString();
}
WriterSchema::~WriterSchema() = default;
WriterSchema::WriterSchema(WriterSchema&&) noexcept = default;
WriterSchema& WriterSchema::operator=(WriterSchema&&) noexcept = default;

namespace {

// AppendRowsRequest written straight into one slice: the rows are copied once, from the caller's
// buffers to the wire buffer, with no message object and no allocation per row in between.
// Fields: write_stream = 1, offset = 2 (Int64Value: value = 1), proto_rows = 4 (ProtoData:
// writer_schema = 1, rows = 2 (ProtoRows: serialized_rows = 1)).
grpc::ByteBuffer append_request(std::string_view write_stream, const std::string& schema,
                                std::span<const std::string> rows, int64_t offset) {
    using W = wire::Writer;
    size_t rows_len = 0;
    // Each row costs a tag byte, a length varint and its bytes; for example, a 10-byte row takes 1
    // + 1 + 10 = 12. `field_size` assumes one-byte tags, which holds for fields 1, 2 and 4.
    for (const auto& r : rows) rows_len += W::field_size(r.size());
    size_t data_len = W::field_size(schema.size()) + W::field_size(rows_len);
    // Int64Value holds its value only when it is not 0, as protobuf writes it.
    size_t offset_len = offset != 0 ? 1 + W::varint_size(static_cast<uint64_t>(offset)) : 0;
    size_t total =
        W::field_size(write_stream.size()) + W::field_size(offset_len) + W::field_size(data_len);

    // The slice is allocated with exactly the computed size, and the writer fills it without
    // bounds checks.
    grpc::Slice slice(total);
    // Slice only exposes a const pointer. The writer fills the buffer this function just
    // allocated.
    W w(const_cast<uint8_t*>(slice.begin()));
    w.bytes(1, write_stream);
    w.header(2, offset_len);
    if (offset != 0) {
        // Tag of Int64Value.value: field 1 with wire type varint (0).
        w.varint(1 << 3);
        w.varint(static_cast<uint64_t>(offset));
    }
    w.header(4, data_len);
    w.bytes(1, schema);
    w.header(2, rows_len);
    for (const auto& r : rows) w.bytes(1, r);
    // Catches a size computation that disagrees with what the writer emitted.
    if (w.pos() != slice.end())
        throw GoogleError(ErrorKind::Invalid, "append request size mismatch");
    return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

std::string StorageClient::create_write_stream(std::string_view table_path, std::stop_token stop) {
    pb::CreateWriteStreamRequest req;
    req.set_parent(std::string(table_path));
    // COMMITTED makes appended rows visible as soon as each append succeeds.
    req.mutable_write_stream()->set_type(pb::WriteStream::COMMITTED);
    pb::WriteStream answer;
    unary_with_retry(
        [&] {
            CallContext ctx(*impl_->tokens, "parent", table_path, kUnaryDeadline, stop);
            return impl_->write->CreateWriteStream(ctx.get(), req, &answer);
        },
        stop);
    // The stream name returned here is what `append_rows` and `finalize_write_stream` take.
    return answer.name();
}

AppendOutcome StorageClient::append_rows(std::string_view write_stream, const WriterSchema& schema,
                                         std::span<const std::string> rows, int64_t offset,
                                         std::stop_token stop) {
    // One attempt only: nothing here retries, and failures are returned in `AppendOutcome` for the
    // caller to judge.
    grpc::ByteBuffer req =
        append_request(write_stream, schema.proto_->serialized_schema, rows, offset);

    AppendOutcome out;
    // The deadline covers the whole exchange, from sending the request to the last response.
    CallContext ctx(*impl_->tokens, "write_stream", write_stream, kAppendDeadline, stop);
    // The generated stub's call, with the request already in wire form.
    // Headers, the request and the half-close leave in one batch of operations (one round of
    // the call's completion queue instead of three).
    ctx.get()->set_initial_metadata_corked(true);
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, pb::AppendRowsResponse>> call(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, pb::AppendRowsResponse>::Create(
            impl_->channel.get(), *impl_->append_method, ctx.get()));
    // The write also half-closes the call. If it fails, the call is already broken, reading is
    // skipped, and Finish reports why.
    bool sent = call->Write(req, grpc::WriteOptions().set_last_message());
    pb::AppendRowsResponse resp;
    // Reads until the service closes the stream, keeping every response in order.
    while (sent && call->Read(&resp)) {
        AppendResponse r;
        for (const auto& e : resp.row_errors()) r.row_errors.push_back({e.index(), e.message()});
        // An error in a response stays separate from the call's final status.
        if (resp.has_error()) r.error = RpcStatus{resp.error().code(), resp.error().message()};
        if (resp.has_append_result() && resp.append_result().has_offset()) {
            r.offset = resp.append_result().offset().value();
        }
        out.responses.push_back(std::move(r));
    }
    grpc::Status s = call->Finish();
    // As in `judge_failure`, our own stop wins over whatever status the call ended with.
    if (stop.stop_requested()) throw rt::Cancelled();
    if (!s.ok()) {
        // With no response received, the failure counts as the call's; otherwise it ends the
        // responses that did arrive.
        if (out.responses.empty()) {
            out.call_error = to_status(s);
        } else {
            out.stream_error = to_status(s);
        }
    }
    return out;
}

int64_t StorageClient::finalize_write_stream(std::string_view name, std::stop_token stop) {
    pb::FinalizeWriteStreamRequest req;
    req.set_name(std::string(name));
    pb::FinalizeWriteStreamResponse answer;
    unary_with_retry(
        [&] {
            CallContext ctx(*impl_->tokens, "name", name, kUnaryDeadline, stop);
            return impl_->write->FinalizeWriteStream(ctx.get(), req, &answer);
        },
        stop);
    // The count the service reports for the finalized stream.
    return answer.row_count();
}

}  // namespace brindlepot::google
