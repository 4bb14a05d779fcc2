/*
 * Implements the module-level `sync` function, from Python arguments to a finished transfer.
 * `sync` binds the call against the table-driven signature and converts the arguments into
 * `SyncArgs`. `sync_body` then turns the descriptors into engine configs, checks the seed options,
 * parses the mode and wraps the callables. `run` releases the interpreter lock around the blocking
 * transfer and maps its outcome to a `TransferResult` or a Python exception. Checks throw
 * `BodyError`, which becomes RuntimeError. Other C++ exceptions reach `guarded` and become the
 * panic exception.
 */
#include "python/module/sync.hpp"

#include <fmt/format.h>

#include "python/module/binder.hpp"
#include "python/module/callbacks.hpp"
#include "python/module/classes.hpp"
#include "python/module/descriptors.hpp"
#include "python/module/logging_setup.hpp"
#include "python/module/results.hpp"
#include "python/module/sync_options.hpp"
#include "python/module/text_forms.hpp"

#include "engine/core/config.hpp"
#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/types.hpp"
#include "engine/transfer/transfer.hpp"
#include "platform/log/log.hpp"

#include <cxxabi.h>

#include <memory>
#include <new>
#include <variant>

namespace bpy {

namespace bp = brindlepot;

namespace {

// --- option parsers ---------------------------------------------------------------------------

// Thrown by the body's checks; becomes RuntimeError with the text.
struct BodyError {
    // The message passed unchanged to RuntimeError by `raise_runtime`.
    std::string text;
};

bp::InsertCompression parse_insert_compression(const std::string& text) {
    // Input is lowercased before matching, so "GZ" and "Gzip" both give Gzip. The empty string is
    // accepted here only, meaning no compression.
    std::string s = ascii_lower(text);
    if (s == "none" || s == "off" || s.empty()) return bp::InsertCompression::None;
    if (s == "gzip" || s == "gz") return bp::InsertCompression::Gzip;
    if (s == "zstd" || s == "zst") return bp::InsertCompression::Zstd;
    throw BodyError{
        fmt::format("invalid compression {}; expected 'none', 'gzip', or 'zstd'", quote(s))};
}

bp::ArchiveCompression parse_archive_compression(const std::string& text) {
    // Unlike insert compression, an empty string is rejected here.
    std::string s = ascii_lower(text);
    if (s == "zstd" || s == "zst") return bp::ArchiveCompression::Zstd;
    if (s == "snappy" || s == "snap") return bp::ArchiveCompression::Snappy;
    if (s == "uncompressed" || s == "none" || s == "off")
        return bp::ArchiveCompression::Uncompressed;
    throw BodyError{fmt::format(
        "invalid archive compression {}; expected 'zstd', 'snappy', or 'uncompressed'", quote(s))};
}

bp::WriteMethod parse_write_method(const std::string& text) {
    std::string s = ascii_lower(text);
    if (s == "insert_all" || s == "insertall" || s == "insert") return bp::WriteMethod::InsertAll;
    if (s == "storage_write" || s == "storagewrite" || s == "storage")
        return bp::WriteMethod::StorageWrite;
    throw BodyError{
        fmt::format("invalid write_method {}; expected 'insert_all' or 'storage_write'", quote(s))};
}

bp::SyncMode parse_mode(const std::string& text) {
    std::string s = ascii_lower(text);
    if (s == "full") return bp::SyncMode::Full;
    if (s == "incremental" || s == "inc") return bp::SyncMode::Incremental;
    if (s == "append") return bp::SyncMode::Append;
    throw BodyError{
        fmt::format("invalid mode {}; expected 'full', 'incremental', or 'append'", quote(s))};
}

// --- descriptors to records -------------------------------------------------------------------

std::vector<bp::ApiColumn> api_columns(std::vector<ColumnDesc>&& cols) {
    std::vector<bp::ApiColumn> out;
    out.reserve(cols.size());
    // Takes the strings out of `cols`, so the caller's descriptor columns are left moved-from.
    for (ColumnDesc& c : cols)
        out.push_back(bp::ApiColumn{std::move(c.name), std::move(c.type), std::move(c.path)});
    return out;
}

struct SourceVisitor {
    // Database descriptors convert straight into the source config without any field mapping.
    bp::SourceConfig operator()(PostgresDesc&& d) const { return std::move(d); }
    bp::SourceConfig operator()(MySqlDesc&& d) const { return std::move(d); }
    bp::SourceConfig operator()(BigQueryDesc&& d) const {
        // A BigQuery source descriptor becomes a connection; `dataset_id` and `write_method` are
        // only read when BigQuery is the target.
        return bp::BigQueryConnection(std::move(d));
    }
    bp::SourceConfig operator()(CleverTapDesc&& d) const {
        bp::SourceConfig::CleverTap c;
        c.base_url = std::move(d.base_url);
        c.account_id = std::move(d.account_id);
        c.passcode = std::move(d.passcode);
        c.event_name = std::move(d.event_name);
        c.columns = api_columns(std::move(d.columns));
        c.from_date = std::move(d.from_date);
        c.to_date = std::move(d.to_date);
        c.batch_size = d.batch_size;
        c.lookback_days = d.lookback_days;
        return c;
    }
    bp::SourceConfig operator()(AppsFlyerDesc&& d) const {
        bp::SourceConfig::AppsFlyer a;
        a.base_url = std::move(d.base_url);
        a.api_token = std::move(d.api_token);
        a.app_id = std::move(d.app_id);
        a.report_type = std::move(d.report_type);
        a.columns = api_columns(std::move(d.columns));
        a.from_date = std::move(d.from_date);
        a.to_date = std::move(d.to_date);
        a.extra_params = string_map(std::move(d.extra_params));
        a.lookback_days = d.lookback_days;
        return a;
    }
    bp::SourceConfig operator()(HttpApiDesc&& d) const {
        bp::SourceConfig::HttpApi h;
        h.url = std::move(d.url);
        h.method = std::move(d.method);
        h.columns = api_columns(std::move(d.columns));
        h.headers = string_map(std::move(d.headers));
        h.body = std::move(d.body);
        // With `csv` set the format is CSV and `records_path` is not used; otherwise the JSON
        // format reads records from `records_path`.
        h.format = d.csv ? bp::HttpFormat::csv() : bp::HttpFormat::json(std::move(d.records_path));
        h.next_cursor_path = std::move(d.next_cursor_path);
        h.cursor_param = std::move(d.cursor_param);
        h.state_id = std::move(d.state_id);
        h.from_date = std::move(d.from_date);
        h.to_date = std::move(d.to_date);
        h.lookback_days = d.lookback_days;
        return h;
    }
};

bp::DestinationConfig to_destination(AnyDestination&& dest) {
    if (auto* bq = std::get_if<BigQueryDesc>(&dest)) {
        // `dataset_id` is optional on the descriptor, because the same class also serves as a
        // source.
        if (!bq->dataset_id)
            throw BodyError{
                "BigQuery(...) used as a sync() target requires dataset_id, e.g. "
                "brindlepot.BigQuery(\"my-project\", dataset_id=\"analytics\")"};
        bp::BigQueryDestConfig c;
        // Parsing first means a bad write method throws before anything is moved out of the
        // descriptor.
        c.write_method = parse_write_method(bq->write_method);
        c.dataset_id = std::move(*bq->dataset_id);
        // Assigns the descriptor to the config's `BigQueryConnection` base. `dataset_id` was taken
        // out above because the whole descriptor is moved here.
        static_cast<bp::BigQueryConnection&>(c) = std::move(*bq);
        return c;
    }
    // Anything that is not BigQuery is taken as `ClickHouseDesc`. If it is not, `std::get` throws
    // `std::bad_variant_access`, which `guarded` turns into the panic exception.
    auto& ch = std::get<ClickHouseDesc>(dest);
    bp::ClickHouseConfig c;
    if (ch.archive) {
        S3ArchiveDesc& a = *ch.archive;
        // An empty bucket is rejected before the archive compression is parsed.
        if (a.bucket.empty()) throw BodyError{"S3Archive(...) requires a non-empty bucket"};
        bp::S3ArchiveConfig s3;
        s3.compression = parse_archive_compression(a.compression);
        s3.bucket = std::move(a.bucket);
        s3.prefix = std::move(a.prefix);
        s3.region = std::move(a.region);
        s3.access_key_id = std::move(a.access_key_id);
        s3.secret_access_key = std::move(a.secret_access_key);
        s3.endpoint = std::move(a.endpoint);
        c.archive = std::move(s3);
    }
    // Parsed before any field is moved, so an invalid compression name leaves the remaining
    // connection fields in the descriptor.
    c.compression = parse_insert_compression(ch.compression);
    c.url = std::move(ch.url);
    c.database = std::move(ch.database);
    c.user = std::move(ch.user);
    c.password = std::move(ch.password);
    c.settings = std::move(ch.settings);
    c.insert_dedup_token = ch.insert_dedup_token;
    return c;
}

// --- the function -----------------------------------------------------------------------------

bool raise_runtime(const std::string& text) {
    // If the message object cannot be made, the error left by `new_str` stays set instead of a
    // RuntimeError. It always returns false, so callers can write `raise_runtime(...), nullptr`.
    Ref msg(new_str(text));
    if (msg) PyErr_SetObject(PyExc_RuntimeError, msg.get());
    return false;
}

// Runs the transfer with the interpreter lock released. Lock held on entry and on return.
PyObject* run(bp::SourceConfig source, bp::DestinationConfig destination, bp::TransferConfig config,
              bp::ProgressCallback on_progress, bp::ValidateCallback validate, PendingExit& exit) {
    // Engaged only when the transfer returns normally, which is the `Ok` outcome.
    std::optional<bp::TransferResult> result;
    std::string failure;
    enum { Ok, Failed, OutOfMemory, Internal } outcome = Ok;

    // Callbacks running on this thread must take the lock themselves, so the thread is marked
    // as not holding it while the engine runs.
    int holds = std::exchange(lock_holds(), 0);
    // Releases the interpreter lock so engine threads and other Python threads can run during the
    // blocking transfer.
    PyThreadState* saved = PyEval_SaveThread();
    try {
        result =
            bp::run_transfer_blocking(std::move(source), std::move(destination), std::move(config),
                                      std::move(on_progress), std::move(validate));
    } catch (const bp::EtlError& e) {
        outcome = Failed;
        failure = e.display();
    } catch (const std::bad_alloc&) {
        outcome = OutOfMemory;
    } catch (const std::exception& e) {
        outcome = Internal;
        failure = e.what();
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter is ending this thread
    } catch (...) {
        outcome = Internal;
        failure = "unknown internal failure in the transfer engine";
    }
    // Any callback wrapper the engine still held is gone by now (its copies were dropped
    // above); their references were queued and are released right after the lock returns.
    on_progress.reset();
    validate.reset();
    // The lock is retaken before the count is restored, so a positive count never stands for a
    // lock this thread does not hold.
    PyEval_RestoreThread(saved);
    lock_holds() = holds;
    // Drains the releases queued while the count was zero, including those from the callback
    // wrappers reset just above.
    apply_pending_releases();
    // A progress callable's SystemExit stopped the transfer: now that no engine thread runs,
    // the interpreter ends the process.
    exit.exit_if_kept();

    switch (outcome) {
        case Failed:
            // The comma operator sets the RuntimeError and then yields null as the function
            // result.
            return raise_runtime(failure), nullptr;
        case OutOfMemory:
            // `PyErr_NoMemory` sets MemoryError and itself returns null.
            return PyErr_NoMemory();
        case Internal:
            return raise_panic(failure.c_str()), nullptr;
        case Ok:
            break;
    }
    // `result` is engaged here, because only the `Ok` outcome falls through the switch.
    ResultValues v{result->rows_read, result->rows_written, result->bytes_written,
                   result->duration_secs, std::move(result->new_watermark)};
    PyObject* obj = new_transfer_result(v);
    if (obj == nullptr) {
        // The transfer is done; an interpreter that cannot even make the result is no ordinary
        // failure of it.
        PyErr_Clear();
        raise_panic("could not create the TransferResult object");
    }
    return obj;
}

// A `paths` key that names no declared column is dropped when the source is built, most likely
// a misspelling (the column then reads its own name): a warning each, at every run, as for an
// exclude name the source lacks.
template <class Desc>
void warn_unmatched_paths(const Desc& d) {
    // The requires-expression limits this to descriptor types with an `unmatched_paths` member;
    // for the others the function compiles to nothing.
    if constexpr (requires { d.unmatched_paths; }) {
        if (d.unmatched_paths.empty()) return;
        std::vector<std::string> names;
        // The declared column names are collected once so each warning can list them.
        for (const auto& c : d.columns) names.push_back(c.name);
        for (const auto& key : d.unmatched_paths) {
            BP_LOG_WARN(bp::log_targets::kSync,
                        "paths '{}' is not a declared column (its columns: {}); it changes nothing",
                        key, bp::listed_names(names));
        }
    }
}

PyObject* sync_body(SyncArgs&& s) {
    // 1. Logging, before any check.
    ensure_logging();
    // Runs before step 2, because step 2 moves the descriptors out of `s.source`.
    std::visit([](const auto& d) { warn_unmatched_paths(d); }, s.source);
    try {
        // 2. Source (cannot fail).
        bp::SourceConfig source =
            std::visit([](auto&& d) { return SourceVisitor{}(std::move(d)); }, std::move(s.source));
        // 3. Target.
        bp::DestinationConfig destination = to_destination(std::move(s.target));
        // 4. Seed.
        if (s.seed_watermark && s.skip_to_max)
            throw BodyError{"seed_watermark and skip_to_max are mutually exclusive"};
        // The config lives inside `s`; the steps below fill in the fields the argument table does
        // not, and it is then moved into `run`.
        bp::TransferConfig& config = s.config;
        // At most one seed option is set at this point, because both together threw just above.
        if (s.seed_watermark)
            config.seed_watermark = bp::SeedWatermark::of(std::move(*s.seed_watermark));
        else if (s.skip_to_max)
            config.seed_watermark = bp::SeedWatermark::skip_to_max();
        else
            config.seed_watermark = bp::SeedWatermark::unset();
        // 5. Mode.
        config.mode = parse_mode(s.mode);
        // 6. The rest of the record was filled by the conversion.
        // 7. Callbacks: only None means none; anything else is called as it is.
        bp::ProgressCallback on_progress;
        bp::ValidateCallback validate;
        // A shared_ptr lets the progress callback keep the pending exit alive through its own
        // copies while `run` reads it by reference.
        auto exit = std::make_shared<PendingExit>();
        // The table conversion stores null for a None argument, so only an absent callable leaves
        // the callback empty.
        if (s.on_progress != nullptr) on_progress = make_progress_callback(s.on_progress, exit);
        if (s.validate != nullptr) validate = make_validate_callback(s.validate);
        // 8 and 9.
        return run(std::move(source), std::move(destination), std::move(config),
                   std::move(on_progress), std::move(validate), *exit);
    } catch (const BodyError& e) {
        // Only `BodyError` is handled here; any other exception goes on to `guarded`.
        return raise_runtime(e.text), nullptr;
    }
}

PyObject* sync(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BoundArgs a;
        // On a binding or conversion failure the Python exception is already set, so null is
        // returned as it is.
        if (!a.bind(sync_signature(), args, kwargs)) return nullptr;
        SyncArgs s;
        if (!convert_sync_args(a, s)) return nullptr;
        return sync_body(std::move(s));
    });
}

}  // namespace

PyMethodDef* sync_method_def() {
    // Composed once, kept for the life of the process: the interpreter derives the text
    // signature from the first lines.
    static const std::string doc = "sync" + sync_text_signature() +
                                   "\n--\n\nTransfer one table from PostgreSQL, MySQL, BigQuery, "
                                   "AppsFlyer, CleverTap or an HTTP API into ClickHouse or "
                                   "BigQuery.";
    // Casting through `void (*)()` turns the three-argument function into a `PyCFunction`.
    // `METH_KEYWORDS` makes the interpreter pass the kwargs dict as the third argument.
    static PyMethodDef def{"sync",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sync)),
                           METH_VARARGS | METH_KEYWORDS, doc.c_str()};
    return &def;
}

}  // namespace bpy
