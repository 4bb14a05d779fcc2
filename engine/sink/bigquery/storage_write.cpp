/*
 * Writes Arrow record batches into a BigQuery table through the Storage Write API, over one
 * committed write stream per call of insert_batches_storage_write. The fields are resolved once, a
 * proto descriptor built from them becomes the writer schema, and each batch's rows are encoded as
 * serialized strings in slices of at most kRowsPerRequest. Each slice is appended at the stream's
 * running offset, and judge_append turns every attempt's outcome into done, retry (transient gRPC
 * codes) or fail for rt::retry under kUploadRetry. Every attempt of one slice sends the same
 * offset, so an ALREADY_EXISTS answer means an earlier attempt landed and counts as done. finalize
 * runs once, after the last append.
 */
#include "engine/sink/bigquery/storage_write.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "engine/core/error.hpp"
#include "engine/core/retry_policies.hpp"
#include "engine/sink/bigquery/insert_all.hpp"
#include "engine/sink/bigquery/row_proto.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "platform/google/error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/retry.hpp"

namespace brindlepot::sink::bigquery {

namespace {

// The gRPC status code ALREADY_EXISTS; with explicit offsets it answers an append at an offset
// that was already written.
constexpr int kAlreadyExists = 6;

// Codes that google::grpc_code_transient accepts are retried; any other code fails the upload at
// once.
AppendVerdict by_code(int code, std::string text) {
    if (google::grpc_code_transient(code)) return AppendVerdict::retry(std::move(text));
    return AppendVerdict::fail(std::move(text));
}

AppendVerdict already_committed(std::string_view dataset, std::string_view table, int64_t offset) {
    BP_LOG_INFO(kLogTarget,
                "bigquery storage-write into {}.{}: offset {} was already committed by an earlier "
                "attempt; not re-appending",
                dataset, table, offset);
    return AppendVerdict::done();
}

}  // namespace

AppendVerdict judge_append(const google::AppendOutcome& outcome, std::string_view dataset,
                           std::string_view table, int64_t offset) {
    // Checked in order: an error of the whole call, then each response's row errors and error,
    // then the stream error; the first one found decides.
    if (const auto& s = outcome.call_error) {
        if (s->code == kAlreadyExists) return already_committed(dataset, table, offset);
        return by_code(s->code, fmt::format("{}: {} ({})", "bigquery storage-write append",
                                            s->message, google::grpc_code_name(s->code)));
    }
    for (const google::AppendResponse& r : outcome.responses) {
        // Row errors fail without a retry. Errors at indices 3 and 7 give "rejected 2 row(s) into
        // d.t: row 3: … | row 7: …".
        if (!r.row_errors.empty()) {
            std::vector<std::string> rows;
            for (const auto& e : r.row_errors)
                rows.push_back(fmt::format("row {}: {}", e.index, e.message));
            return AppendVerdict::fail(
                fmt::format("bigquery storage-write rejected {} row(s) into {}.{}: {}",
                            r.row_errors.size(), dataset, table, fmt::join(rows, " | ")));
        }
        if (r.error) {
            if (r.error->code == kAlreadyExists) return already_committed(dataset, table, offset);
            return by_code(r.error->code,
                           fmt::format("bigquery storage-write append error into {}.{}: code {} {}",
                                       dataset, table, r.error->code, r.error->message));
        }
    }
    // Looked at only when no response carried an error.
    if (const auto& s = outcome.stream_error) {
        return by_code(s->code, fmt::format("{}: {} ({})", "bigquery storage-write stream",
                                            s->message, google::grpc_code_name(s->code)));
    }
    return AppendVerdict::done();
}

namespace {

// One upload's COMMITTED write stream: chunks appended at explicit offsets, finalized at the end.
class CommittedStream {
  public:
    // Opening the stream is not retried; a failure throws EtlError::other naming the table path.
    CommittedStream(google::StorageClient& storage, const google::WriterSchema& schema,
                    std::string_view project, std::string_view dataset, std::string_view table,
                    const rt::Sleep& sleep, std::stop_token stop)
        : storage_(storage), schema_(schema), dataset_(dataset), table_(table), stop_(stop) {
        const std::string subject =
            fmt::format("bigquery storage-write append into {}.{}", dataset, table);
        hooks_ =
            upload_retry_hooks<std::string>(kLogTarget, subject, subject, &EtlError::other, sleep);
        const std::string path =
            fmt::format("projects/{}/datasets/{}/tables/{}", project, dataset, table);
        try {
            stream_ = storage_.create_write_stream(path, stop_);
        } catch (const google::GoogleError& e) {
            throw EtlError::other(fmt::format(
                "bigquery storage-write: open committed stream for {}: {}", path, e.what()));
        }
    }

    // Appends the rows at the next offset, retried by the upload policy.
    void append(const std::vector<std::string>& rows) {
        // offset_ stays fixed across attempts and advances by the slice's size only after success:
        // slices of 500 rows go at 0, then 500. If rt::retry throws, the offset is not advanced.
        rt::retry(
            kUploadRetry, stop_, [&](uint32_t) { return append_once(rows); }, hooks_);
        offset_ += static_cast<int64_t>(rows.size());
    }

    // Ends the stream. The rows are committed already, so a failure or a count that disagrees
    // is only a warning.
    void finalize() {
        try {
            // offset_ now equals the total number of rows appended through this stream.
            const int64_t count = storage_.finalize_write_stream(stream_, stop_);
            if (count != offset_) {
                BP_LOG_WARN(kLogTarget,
                            "bigquery storage-write into {}.{}: stream finalized with {} row(s) "
                            "but {} were appended — offsets may not have deduplicated a retry as "
                            "expected; check the destination for duplicate or missing rows",
                            dataset_, table_, count, offset_);
            }
        } catch (const google::GoogleError& e) {
            BP_LOG_WARN(kLogTarget,
                        "bigquery storage-write into {}.{}: finalizing the write stream failed "
                        "({}); rows were already committed, so this is harmless — the stream "
                        "handle will expire on its own",
                        dataset_, table_, e.what());
        }
    }

  private:
    // A thrown GoogleError is judged by its code too, so a transient transport failure is retried
    // like an error answer.
    AppendVerdict append_once(const std::vector<std::string>& rows) {
        try {
            return judge_append(storage_.append_rows(stream_, schema_, rows, offset_, stop_),
                                dataset_, table_, offset_);
        } catch (const google::GoogleError& e) {
            return by_code(e.code(),
                           fmt::format("{}: {}", "bigquery storage-write append", e.what()));
        }
    }

    google::StorageClient& storage_;
    const google::WriterSchema& schema_;
    // Views of the strings passed to the constructor; they must outlive the stream, as the
    // caller's member and parameter do.
    std::string_view dataset_;
    std::string_view table_;
    std::stop_token stop_;
    rt::RetryHooks<std::string> hooks_;
    std::string stream_;
    int64_t offset_ = 0;
};

// Rows [start, end) of the batch encoded into `rows` (its strings reused); answers their bytes.
uint64_t encode_rows(const RowEncoder& encoder, int64_t start, int64_t end,
                     std::vector<std::string>& rows) {
    uint64_t bytes = 0;
    // Existing strings are cleared rather than replaced, so their capacity carries over from one
    // slice to the next.
    rows.resize(static_cast<size_t>(end - start));
    for (int64_t r = start; r < end; ++r) {
        std::string& out = rows[static_cast<size_t>(r - start)];
        out.clear();
        encoder.encode(r, out);
        bytes += out.size();
    }
    return bytes;
}

}  // namespace

uint64_t BigQuerySink::insert_batches_storage_write(const std::string& table,
                                                    const arrow::SchemaPtr& schema,
                                                    const std::vector<arrow::RecordBatch>& batches,
                                                    std::span<const FieldColumn> field_columns,
                                                    std::stop_token stop) {
    // Resolved once and shared by every batch, so all appends use one writer schema.
    const std::vector<FieldEnc> fields = resolve_fields(schema->fields(), field_columns);
    const google::WriterSchema writer_schema(build_proto_descriptor(fields));
    CommittedStream stream(client_->storage(), writer_schema, project_id_, dataset_, table, sleep_,
                           stop);
    uint64_t bytes = 0;
    std::vector<std::string> rows;
    for (const arrow::RecordBatch& batch : batches) {
        const int64_t n = batch.num_rows();
        // An empty batch sends nothing.
        if (n == 0) continue;
        const RowEncoder encoder(batch, fields);
        // A batch of 2.5 times kRowsPerRequest rows takes three appends, the last one half full.
        for (int64_t start = 0; start < n; start += kRowsPerRequest) {
            bytes += encode_rows(encoder, start, std::min(n, start + kRowsPerRequest), rows);
            stream.append(rows);
        }
    }
    // Reached only when every append succeeded; an exception from append skips finalizing.
    stream.finalize();
    // The result counts encoded row bytes, not rows.
    return bytes;
}

}  // namespace brindlepot::sink::bigquery
