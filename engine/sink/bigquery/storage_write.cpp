#include "engine/sink/bigquery/storage_write.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/core/attempts.hpp"
#include "engine/core/error.hpp"
#include "engine/sink/bigquery/insert_all.hpp"
#include "engine/sink/bigquery/row_proto.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "platform/google/error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/retry.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::sink::bigquery {

namespace {

constexpr int kAlreadyExists = 6;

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
    if (const auto& s = outcome.call_error) {
        if (s->code == kAlreadyExists) return already_committed(dataset, table, offset);
        return by_code(s->code, fmt::format("{}: {} ({})", "bigquery storage-write append",
                                            s->message, google::grpc_code_name(s->code)));
    }
    for (const google::AppendResponse& r : outcome.responses) {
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
    if (const auto& s = outcome.stream_error) {
        return by_code(s->code, fmt::format("{}: {} ({})", "bigquery storage-write stream",
                                            s->message, google::grpc_code_name(s->code)));
    }
    return AppendVerdict::done();
}

uint64_t BigQuerySink::insert_batches_storage_write(const std::string& table,
                                                    const arrow::SchemaPtr& schema,
                                                    const std::vector<arrow::RecordBatch>& batches,
                                                    std::stop_token stop) {
    bool any = false;
    for (const auto& b : batches) any = any || b.num_rows() > 0;
    if (!any) return 0;
    const std::vector<FieldEnc> fields = resolve_fields(schema->fields());
    const google::WriterSchema writer_schema(build_proto_descriptor(fields));
    const std::string path =
        fmt::format("projects/{}/datasets/{}/tables/{}", project_id_, dataset_, table);
    google::StorageClient& storage = client_->storage();
    std::string stream;
    try {
        stream = storage.create_write_stream(path, stop);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format(
            "bigquery storage-write: open committed stream for {}: {}", path, e.what()));
    }
    int64_t offset = 0;
    uint64_t bytes = 0;
    std::vector<std::string> rows;
    for (const arrow::RecordBatch& batch : batches) {
        const int64_t n = batch.num_rows();
        if (n == 0) continue;
        const RowEncoder encoder(batch, fields);
        for (int64_t start = 0; start < n; start += kRowsPerRequest) {
            const int64_t end = std::min(n, start + kRowsPerRequest);
            rows.resize(static_cast<size_t>(end - start));
            for (int64_t r = start; r < end; ++r) {
                std::string& out = rows[static_cast<size_t>(r - start)];
                out.clear();
                encoder.encode(r, out);
                bytes += out.size();
            }
            rt::retry(
                kUploadRetry, stop,
                [&](uint32_t) {
                    try {
                        return judge_append(
                            storage.append_rows(stream, writer_schema, rows, offset, stop),
                            dataset_, table, offset);
                    } catch (const google::GoogleError& e) {
                        return by_code(
                            e.code(),
                            fmt::format("{}: {}", "bigquery storage-write append", e.what()));
                    }
                },
                {.retrying =
                     [&](const std::string& failure, uint32_t attempt, const rt::RetryWait& wait) {
                         BP_LOG_WARN(kLogTarget,
                                     "bigquery storage-write append into {}.{} attempt {} failed "
                                     "({}); retrying in {}",
                                     dataset_, table, attempt, failure,
                                     text::duration_debug(wait.duration));
                     },
                 .give_up =
                     [&](std::string failure, uint32_t attempt, bool exhausted) {
                         if (!exhausted) throw EtlError::other(std::move(failure));
                         throw EtlError::other(fmt::format(
                             "bigquery storage-write append into {}.{} failed after {} attempts: "
                             "{}",
                             dataset_, table, attempt, failure));
                     }});
            offset += end - start;
        }
    }
    try {
        const int64_t count = storage.finalize_write_stream(stream, stop);
        if (count != offset) {
            BP_LOG_WARN(kLogTarget,
                        "bigquery storage-write into {}.{}: stream finalized with {} row(s) but {} "
                        "were appended — offsets may not have deduplicated a retry as expected; "
                        "check the destination for duplicate or missing rows",
                        dataset_, table, count, offset);
        }
    } catch (const google::GoogleError& e) {
        BP_LOG_WARN(kLogTarget,
                    "bigquery storage-write into {}.{}: finalizing the write stream failed ({}); "
                    "rows were already committed, so this is harmless — the stream handle will "
                    "expire on its own",
                    dataset_, table, e.what());
    }
    return bytes;
}

}  // namespace brindlepot::sink::bigquery
