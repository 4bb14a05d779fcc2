/*
 * Builds the shared run information of an archive attempt, derives each reader's object key, and
 * writes one Parquet object per reader whose output stream is itself the S3 upload. writer_for
 * creates a State (the upload plus a Parquet writer on top of it); write() forwards batches into
 * it; close() writes the footer, finishes the upload and drops the State. A failed write or close
 * marks the State failed, and every later call is refused. Errors other than cancellation and
 * EtlError become EtlError::other, prefixed with the object's key.
 */
#include "engine/core/archive.hpp"

#include <ctime>

#include "platform/parquet/writer.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/client.hpp"
#include "platform/s3/upload.hpp"

namespace brindlepot {

namespace {

parquet::Codec codec_for(ArchiveCompression c) {
    switch (c) {
        case ArchiveCompression::Zstd:
            return parquet::Codec::Zstd;
        case ArchiveCompression::Snappy:
            return parquet::Codec::Snappy;
        case ArchiveCompression::Uncompressed:
            return parquet::Codec::Uncompressed;
    }
    // Reached only for a value outside the enumerators, which is archived with Zstd.
    return parquet::Codec::Zstd;
}

// Runs `f`, turning any failure except cancellation into a plain-message error.
template <class F>
void wrapped(const std::string& prefix, F&& f) {
    try {
        f();
    } catch (const rt::Cancelled&) {
        throw;
    } catch (const EtlError&) {
        throw;
    } catch (const std::exception& e) {
        throw EtlError::other(prefix + e.what());
    }
}

}  // namespace

// The Parquet writer's output goes straight into the upload; the stop token of the call in
// progress travels along so a cancelled reader stops waiting for parts in flight.
struct S3ArchiveWriter::State : parquet::OutputStream {
    State(std::shared_ptr<const s3::Client> client, std::string path)
        : upload(std::move(client), std::move(path)) {}

    // The Parquet writer hands its encoded bytes here; the upload is given the stop token stored
    // by the write() or close() call in progress.
    void write(const uint8_t* data, size_t size) override { upload.write(data, size, stop); }

    s3::Upload upload;
    std::unique_ptr<parquet::FileWriter> writer;
    std::stop_token stop;
    // Set when a Parquet write or close throws; from then on write() and close() refuse to run.
    bool failed = false;
};

std::string archive_key(std::string_view prefix, std::string_view dest_table,
                        std::string_view run_date, std::string_view run_id,
                        std::string_view part_name) {
    // Leading and trailing slashes of the prefix are dropped and inner ones kept. For example
    // "//a/b/" gives a = 2, b = 4 and the segment "a/b/", so the key reads
    // "a/b/TABLE/dt=DATE/run=ID/part-NAME.parquet". An empty or all-slash prefix adds no segment.
    size_t a = prefix.find_first_not_of('/');
    std::string key;
    if (a != std::string_view::npos) {
        size_t b = prefix.find_last_not_of('/');
        key.append(prefix.substr(a, b - a + 1)).push_back('/');
    }
    key.append(dest_table);
    key.append("/dt=").append(run_date);
    key.append("/run=").append(run_id);
    key.append("/part-").append(part_name).append(".parquet");
    return key;
}

std::shared_ptr<const ArchiveRunInfo> build_archive_run_info(std::optional<S3ArchiveConfig> config,
                                                             std::string_view dest_table) {
    return build_archive_run_info(std::move(config), dest_table, std::chrono::system_clock::now());
}

std::shared_ptr<const ArchiveRunInfo> build_archive_run_info(
    std::optional<S3ArchiveConfig> config, std::string_view dest_table,
    std::chrono::system_clock::time_point now) {
    // Without configuration there is no archive; callers get a null pointer.
    if (!config) return nullptr;
    s3::ClientConfig c = s3::ClientConfig::from_env();
    c.bucket = config->bucket;
    if (config->region) c.region = config->region;
    // When either key is given explicitly, the session token read from the environment is dropped;
    // a key that is not given still comes from the environment.
    if (config->access_key_id || config->secret_access_key) {
        // A session token from the environment belongs to the environment's keys.
        c.session_token.reset();
    }
    if (config->access_key_id) c.access_key_id = config->access_key_id;
    if (config->secret_access_key) c.secret_access_key = config->secret_access_key;
    if (config->endpoint) {
        c.endpoint = config->endpoint;
        // An explicit endpoint may be plain HTTP.
        c.allow_http = true;
    }
    std::shared_ptr<const s3::Client> client;
    try {
        client = std::make_shared<const s3::Client>(std::move(c));
    } catch (const std::exception& e) {
        throw EtlError::config(std::string("s3 archive: failed to build S3 client: ") + e.what());
    }

    // The date directory and the run id come from the same clock reading, in UTC, so every object
    // of the attempt shares them.
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);

    auto info = std::make_shared<ArchiveRunInfo>();
    info->prefix = std::move(config->prefix);
    info->dest_table = std::string(dest_table);
    info->run_date = date;
    info->run_id = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    info->store = std::move(client);
    info->compression = config->compression;
    return info;
}

S3ArchiveWriter ArchiveRunInfo::writer_for(std::string_view part_name,
                                           const arrow::SchemaPtr& schema) const {
    std::string key = archive_key(prefix, dest_table, run_date, run_id, part_name);
    // The State lives on the heap, so its address stays fixed when the S3ArchiveWriter is moved;
    // the Parquet writer is built on top of it as its output stream.
    auto state = std::make_unique<S3ArchiveWriter::State>(store, s3::object_path(key));
    wrapped("s3 archive: failed to open parquet writer for '" + key + "': ", [&] {
        parquet::WriterOptions options;
        options.codec = codec_for(compression);
        options.zstd_level = 1;
        state->writer = std::make_unique<parquet::FileWriter>(*state, schema, options);
    });
    return S3ArchiveWriter(std::move(key), std::move(state));
}

S3ArchiveWriter::S3ArchiveWriter(std::string key, std::unique_ptr<State> state)
    : key_(std::move(key)), state_(std::move(state)) {}
S3ArchiveWriter::S3ArchiveWriter(S3ArchiveWriter&&) noexcept = default;
S3ArchiveWriter& S3ArchiveWriter::operator=(S3ArchiveWriter&&) noexcept = default;
S3ArchiveWriter::~S3ArchiveWriter() = default;

void S3ArchiveWriter::write(const arrow::RecordBatch& batch, std::stop_token stop) {
    wrapped("s3 archive: parquet write error for '" + key_ + "': ", [&] {
        // A writer that failed or was already closed (state_ is reset by a successful close)
        // refuses further batches.
        if (!state_ || state_->failed)
            throw std::runtime_error("the writer already failed or closed");
        state_->stop = std::move(stop);
        try {
            state_->writer->write(batch);
        } catch (...) {
            state_->failed = true;
            throw;
        }
    });
}

void S3ArchiveWriter::close(std::stop_token stop) {
    wrapped("s3 archive: failed to finalize parquet file '" + key_ + "': ", [&] {
        if (!state_ || state_->failed)
            throw std::runtime_error("the writer already failed or closed");
        state_->stop = std::move(stop);
        try {
            // The Parquet close comes first, because it pushes the open row group and the footer
            // into the upload; only after that can the upload be finished.
            state_->writer->close();
            state_->upload.finish(state_->stop);
        } catch (...) {
            state_->failed = true;
            throw;
        }
        // Dropping the State after success marks the writer closed; the upload was finished, so
        // there is nothing to abort.
        state_.reset();
    });
}

}  // namespace brindlepot
