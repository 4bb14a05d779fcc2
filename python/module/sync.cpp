#include "python/module/sync.hpp"

#include "python/module/binder.hpp"
#include "python/module/callbacks.hpp"
#include "python/module/classes.hpp"
#include "python/module/descriptors.hpp"
#include "python/module/logging_setup.hpp"
#include "python/module/results.hpp"
#include "python/module/text_forms.hpp"

#include "engine/core/config.hpp"
#include "engine/core/error.hpp"
#include "engine/transfer/transfer.hpp"

#include <new>
#include <variant>

namespace bpy {

namespace bp = brindlepot;

namespace {

using AnySource =
    std::variant<PostgresDesc, MySqlDesc, BigQueryDesc, CleverTapDesc, AppsFlyerDesc, HttpApiDesc>;
using AnyDestination = std::variant<ClickHouseDesc, BigQueryDesc>;

struct Variant {
    ClassId id;
    const char* name;
};

constexpr Variant kSourceVariants[] = {
    {ClassId::Postgres, "Postgres"},   {ClassId::MySQL, "MySQL"},
    {ClassId::BigQuery, "BigQuery"},   {ClassId::CleverTap, "CleverTap"},
    {ClassId::AppsFlyer, "AppsFlyer"}, {ClassId::HttpApi, "HttpApi"},
};
constexpr Variant kDestinationVariants[] = {
    {ClassId::ClickHouse, "ClickHouse"},
    {ClassId::BigQuery, "BigQuery"},
};

// The TypeError of a descriptor argument that matches none of the accepted classes.
template <size_t N>
bool raise_no_variant(PyObject* obj, const char* enum_name, const Variant (&variants)[N]) {
    std::string names;
    for (size_t i = 0; i < N; ++i) {
        if (i > 0) names += " | ";
        names += variants[i].name;
    }
    std::string text = std::string("failed to extract enum ") + enum_name + " ('" + names + "')";
    for (const Variant& v : variants) {
        text += std::string("\n- variant ") + v.name + " (" + v.name +
                "): TypeError: failed to extract field " + enum_name + "::" + v.name +
                ".0, caused by TypeError: " + mismatch_text(obj, v.name);
    }
    Ref msg(new_str(text));
    if (msg) PyErr_SetObject(PyExc_TypeError, msg.get());
    return false;
}

bool extract_source(PyObject* obj, AnySource& out) {
    if (is_instance(obj, ClassId::Postgres))
        out = value_of<PostgresDesc>(obj);
    else if (is_instance(obj, ClassId::MySQL))
        out = value_of<MySqlDesc>(obj);
    else if (is_instance(obj, ClassId::BigQuery))
        out = value_of<BigQueryDesc>(obj);
    else if (is_instance(obj, ClassId::CleverTap))
        out = value_of<CleverTapDesc>(obj);
    else if (is_instance(obj, ClassId::AppsFlyer))
        out = value_of<AppsFlyerDesc>(obj);
    else if (is_instance(obj, ClassId::HttpApi))
        out = value_of<HttpApiDesc>(obj);
    else
        return raise_no_variant(obj, "AnySource", kSourceVariants);
    return true;
}

bool extract_destination(PyObject* obj, AnyDestination& out) {
    if (is_instance(obj, ClassId::ClickHouse))
        out = value_of<ClickHouseDesc>(obj);
    else if (is_instance(obj, ClassId::BigQuery))
        out = value_of<BigQueryDesc>(obj);
    else
        return raise_no_variant(obj, "AnyDestination", kDestinationVariants);
    return true;
}

// --- option parsers ---------------------------------------------------------------------------

// Thrown by the body's checks; becomes RuntimeError with the text.
struct BodyError {
    std::string text;
};

bp::InsertCompression parse_insert_compression(const std::string& text) {
    std::string s = ascii_lower(text);
    if (s == "none" || s == "off" || s.empty()) return bp::InsertCompression::None;
    if (s == "gzip" || s == "gz") return bp::InsertCompression::Gzip;
    if (s == "zstd" || s == "zst") return bp::InsertCompression::Zstd;
    throw BodyError{"invalid compression " + quote(s) + "; expected 'none', 'gzip', or 'zstd'"};
}

bp::ArchiveCompression parse_archive_compression(const std::string& text) {
    std::string s = ascii_lower(text);
    if (s == "zstd" || s == "zst") return bp::ArchiveCompression::Zstd;
    if (s == "snappy" || s == "snap") return bp::ArchiveCompression::Snappy;
    if (s == "uncompressed" || s == "none" || s == "off")
        return bp::ArchiveCompression::Uncompressed;
    throw BodyError{"invalid archive compression " + quote(s) +
                    "; expected 'zstd', 'snappy', or 'uncompressed'"};
}

bp::WriteMethod parse_write_method(const std::string& text) {
    std::string s = ascii_lower(text);
    if (s == "insert_all" || s == "insertall" || s == "insert") return bp::WriteMethod::InsertAll;
    if (s == "storage_write" || s == "storagewrite" || s == "storage")
        return bp::WriteMethod::StorageWrite;
    throw BodyError{"invalid write_method " + quote(s) +
                    "; expected 'insert_all' or 'storage_write'"};
}

bp::SyncMode parse_mode(const std::string& text) {
    std::string s = ascii_lower(text);
    if (s == "full") return bp::SyncMode::Full;
    if (s == "incremental" || s == "inc") return bp::SyncMode::Incremental;
    if (s == "append") return bp::SyncMode::Append;
    throw BodyError{"invalid mode " + quote(s) + "; expected 'full', 'incremental', or 'append'"};
}

// --- descriptors to records -------------------------------------------------------------------

std::vector<bp::ApiColumn> api_columns(std::vector<ColumnDesc>&& cols) {
    std::vector<bp::ApiColumn> out;
    out.reserve(cols.size());
    for (ColumnDesc& c : cols)
        out.push_back(bp::ApiColumn{std::move(c.name), std::move(c.type), std::move(c.path)});
    return out;
}

bp::StringMap string_map(TextPairs&& pairs) {
    bp::StringMap out;
    for (auto& [k, v] : pairs) out.insert_or_assign(std::move(k), std::move(v));
    return out;
}

struct SourceVisitor {
    bp::SourceConfig operator()(PostgresDesc&& d) const {
        return bp::SourceConfig::Postgres{std::move(d.dsn), d.statement_timeout_secs,
                                          std::move(d.ca_cert_file), std::move(d.client_cert_file),
                                          std::move(d.client_key_file)};
    }
    bp::SourceConfig operator()(MySqlDesc&& d) const {
        bp::SourceConfig::MySQL m;
        m.dsn = std::move(d.dsn);
        m.statement_timeout_secs = d.statement_timeout_secs;
        m.ca_cert_file = std::move(d.ca_cert_file);
        m.client_cert_file = std::move(d.client_cert_file);
        m.client_key_file = std::move(d.client_key_file);
        m.require_tls = d.require_tls;
        return m;
    }
    bp::SourceConfig operator()(BigQueryDesc&& d) const {
        // dataset_id and write_method only matter for a destination.
        return bp::SourceConfig::BigQuery{std::move(d.project_id), std::move(d.credentials_file),
                                          std::move(d.credentials_json)};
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
        if (!bq->dataset_id)
            throw BodyError{
                "BigQuery(...) used as a sync() target requires dataset_id, e.g. "
                "brindlepot.BigQuery(\"my-project\", dataset_id=\"analytics\")"};
        bp::BigQueryDestConfig c;
        c.write_method = parse_write_method(bq->write_method);
        c.project_id = std::move(bq->project_id);
        c.credentials_file = std::move(bq->credentials_file);
        c.credentials_json = std::move(bq->credentials_json);
        c.dataset_id = std::move(*bq->dataset_id);
        return c;
    }
    auto& ch = std::get<ClickHouseDesc>(dest);
    bp::ClickHouseConfig c;
    if (ch.archive) {
        S3ArchiveDesc& a = *ch.archive;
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

enum Param : size_t {
    kSource,
    kTarget,
    kDestTable,
    kSourceTable,
    kSourceQuery,
    kStateKey,
    kMode,
    kWatermark,
    kWatermarkSourceExpr,
    kLookbackSeconds,
    kSeedWatermark,
    kSkipToMax,
    kAdvanceWatermark,
    kKey,
    kCreateIfMissing,
    kEngine,
    kOrderBy,
    kPartitionBy,
    kPrimaryKey,
    kMergePrunePartitionBy,
    kMergePruneKeyRange,
    kDeleteStaleInWindow,
    kParallelism,
    kBatchRows,
    kBatchBytes,
    kInsertBytes,
    kMaxMemoryBytes,
    kMaxMemoryFraction,
    kPartitionColumn,
    kPartitionSourceExpr,
    kReadMaxRowsPerSec,
    kChunkRows,
    kRetryMaxAttempts,
    kColumnTransforms,
    kColumnTransformTypes,
    kEvolveSchema,
    kStateTableName,
    kStagingSuffix,
    kApplicationName,
    kTypeOverrides,
    kRename,
    kInclude,
    kExclude,
    kNotNull,
    kTinyint1AsBool,
    kNumericAsDecimal,
    kOnProgress,
    kValidate,
    kParamCount,
};

const Signature kSyncSig{"sync()",
                         {"source",
                          "target",
                          "dest_table",
                          "source_table",
                          "source_query",
                          "state_key",
                          "mode",
                          "watermark",
                          "watermark_source_expr",
                          "lookback_seconds",
                          "seed_watermark",
                          "skip_to_max",
                          "advance_watermark",
                          "key",
                          "create_if_missing",
                          "engine",
                          "order_by",
                          "partition_by",
                          "primary_key",
                          "merge_prune_partition_by",
                          "merge_prune_key_range",
                          "delete_stale_in_window",
                          "parallelism",
                          "batch_rows",
                          "batch_bytes",
                          "insert_bytes",
                          "max_memory_bytes",
                          "max_memory_fraction",
                          "partition_column",
                          "partition_source_expr",
                          "read_max_rows_per_sec",
                          "chunk_rows",
                          "retry_max_attempts",
                          "column_transforms",
                          "column_transform_types",
                          "evolve_schema",
                          "state_table_name",
                          "staging_suffix",
                          "application_name",
                          "type_overrides",
                          "rename",
                          "include",
                          "exclude",
                          "not_null",
                          "tinyint1_as_bool",
                          "numeric_as_decimal",
                          "on_progress",
                          "validate"},
                         3,
                         3};

// Everything binding and conversion produce, in signature order.
struct SyncArgs {
    AnySource source;
    AnyDestination target;
    std::optional<std::string> seed_watermark;
    bool skip_to_max = false;
    std::string mode;
    TextPairs column_transforms, column_transform_types, type_overrides, rename;
    PyObject* on_progress = nullptr;  // borrowed from the call's arguments
    PyObject* validate = nullptr;
    bp::TransferConfig config;  // every field but mode, seed_watermark and the maps
};

bool convert_args(BoundArgs& a, SyncArgs& s) {
    bp::TransferConfig& c = s.config;
    if (!extract_source(a.raw(kSource), s.source)) return a.fail(kSource);
    if (!extract_destination(a.raw(kTarget), s.target)) return a.fail(kTarget);
    return a.text(kDestTable, c.dest_table) && a.opt_text(kSourceTable, c.source_table) &&
           a.opt_text(kSourceQuery, c.source_query) && a.opt_text(kStateKey, c.state_key) &&
           a.text(kMode, s.mode, "full") && a.opt_text(kWatermark, c.watermark) &&
           a.opt_text(kWatermarkSourceExpr, c.watermark_source_expr) &&
           a.count(kLookbackSeconds, c.lookback_seconds, 0) &&
           a.opt_text(kSeedWatermark, s.seed_watermark) &&
           a.flag(kSkipToMax, s.skip_to_max, false) &&
           a.flag(kAdvanceWatermark, c.advance_watermark, true) && a.text_list(kKey, c.key) &&
           a.flag(kCreateIfMissing, c.create_if_missing, true) && a.opt_text(kEngine, c.engine) &&
           a.text_list(kOrderBy, c.order_by) && a.opt_text(kPartitionBy, c.partition_by) &&
           a.text_list(kPrimaryKey, c.primary_key) &&
           a.opt_text(kMergePrunePartitionBy, c.merge_prune_partition_by) &&
           a.flag(kMergePruneKeyRange, c.merge_prune_key_range, true) &&
           a.flag(kDeleteStaleInWindow, c.delete_stale_in_window, false) &&
           a.count(kParallelism, c.parallelism, 0) && a.count(kBatchRows, c.batch_rows, 100000) &&
           a.count(kBatchBytes, c.batch_bytes, 4194304) &&
           a.count(kInsertBytes, c.insert_bytes, 33554432) &&
           a.count(kMaxMemoryBytes, c.max_memory_bytes, 536870912) &&
           a.fraction(kMaxMemoryFraction, c.max_memory_fraction, 0.0) &&
           a.opt_text(kPartitionColumn, c.partition_column) &&
           a.opt_text(kPartitionSourceExpr, c.partition_source_expr) &&
           a.opt_count(kReadMaxRowsPerSec, c.read_max_rows_per_sec) &&
           a.opt_count(kChunkRows, c.chunk_rows) &&
           a.u32(kRetryMaxAttempts, c.retry_max_attempts, 1) &&
           a.text_map(kColumnTransforms, s.column_transforms) &&
           a.text_map(kColumnTransformTypes, s.column_transform_types) &&
           a.flag(kEvolveSchema, c.evolve_schema, false) &&
           a.text(kStateTableName, c.state_table_name, "_brindlepot_state") &&
           a.text(kStagingSuffix, c.staging_suffix, "_brindlepot_tmp") &&
           a.text(kApplicationName, c.application_name, "brindlepot") &&
           a.text_map(kTypeOverrides, s.type_overrides) && a.text_map(kRename, s.rename) &&
           a.text_list(kInclude, c.include) && a.text_list(kExclude, c.exclude) &&
           a.text_list(kNotNull, c.not_null) && a.flag(kTinyint1AsBool, c.tinyint1_as_bool, true) &&
           a.opt_text(kNumericAsDecimal, c.numeric_as_decimal) &&
           ((s.on_progress = a.object(kOnProgress)), true) &&
           ((s.validate = a.object(kValidate)), true);
}

bool raise_runtime(const std::string& text) {
    Ref msg(new_str(text));
    if (msg) PyErr_SetObject(PyExc_RuntimeError, msg.get());
    return false;
}

// Runs the transfer with the interpreter lock released. Lock held on entry and on return.
PyObject* run(bp::SourceConfig source, bp::DestinationConfig destination, bp::TransferConfig config,
              bp::ProgressCallback on_progress, bp::ValidateCallback validate) {
    std::optional<bp::TransferResult> result;
    std::string failure;
    enum { Ok, Failed, OutOfMemory, Internal } outcome = Ok;

    // Callbacks running on this thread must take the lock themselves, so the thread is marked
    // as not holding it while the engine runs.
    int holds = std::exchange(lock_holds(), 0);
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
    } catch (...) {
        outcome = Internal;
        failure = "unknown internal failure in the transfer engine";
    }
    // Any callback wrapper the engine still held is gone by now (its copies were dropped
    // above); their references were queued and are released right after the lock returns.
    on_progress.reset();
    validate.reset();
    PyEval_RestoreThread(saved);
    lock_holds() = holds;
    apply_pending_releases();

    switch (outcome) {
        case Failed:
            return raise_runtime(failure), nullptr;
        case OutOfMemory:
            return PyErr_NoMemory();
        case Internal:
            return raise_panic(failure.c_str()), nullptr;
        case Ok:
            break;
    }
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

PyObject* sync_body(SyncArgs&& s) {
    // 1. Logging, before any check.
    ensure_logging();
    try {
        // 2. Source (cannot fail).
        bp::SourceConfig source =
            std::visit([](auto&& d) { return SourceVisitor{}(std::move(d)); }, std::move(s.source));
        // 3. Target.
        bp::DestinationConfig destination = to_destination(std::move(s.target));
        // 4. Seed.
        if (s.seed_watermark && s.skip_to_max)
            throw BodyError{"seed_watermark and skip_to_max are mutually exclusive"};
        bp::TransferConfig& config = s.config;
        if (s.seed_watermark)
            config.seed_watermark = bp::SeedWatermark::of(std::move(*s.seed_watermark));
        else if (s.skip_to_max)
            config.seed_watermark = bp::SeedWatermark::skip_to_max();
        else
            config.seed_watermark = bp::SeedWatermark::unset();
        // 5. Mode.
        config.mode = parse_mode(s.mode);
        // 6. The rest of the record.
        config.column_transforms = string_map(std::move(s.column_transforms));
        config.column_transform_types = string_map(std::move(s.column_transform_types));
        config.type_overrides = string_map(std::move(s.type_overrides));
        config.rename = string_map(std::move(s.rename));
        // 7. Callbacks: only None means none; anything else is called as it is.
        bp::ProgressCallback on_progress;
        bp::ValidateCallback validate;
        if (s.on_progress != nullptr) on_progress = make_progress_callback(s.on_progress);
        if (s.validate != nullptr) validate = make_validate_callback(s.validate);
        // 8 and 9.
        return run(std::move(source), std::move(destination), std::move(config),
                   std::move(on_progress), std::move(validate));
    } catch (const BodyError& e) {
        return raise_runtime(e.text), nullptr;
    }
}

PyObject* sync(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BoundArgs a;
        if (!a.bind(kSyncSig, args, kwargs)) return nullptr;
        SyncArgs s;
        if (!convert_args(a, s)) return nullptr;
        return sync_body(std::move(s));
    });
}

PyMethodDef sync_def{
    "sync", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sync)),
    METH_VARARGS | METH_KEYWORDS,
    "sync(source, target, dest_table, *, source_table=None, source_query=None, state_key=None, "
    "mode=..., watermark=None, watermark_source_expr=None, lookback_seconds=0, "
    "seed_watermark=None, skip_to_max=False, advance_watermark=True, key=None, "
    "create_if_missing=True, engine=None, order_by=None, partition_by=None, primary_key=None, "
    "merge_prune_partition_by=None, merge_prune_key_range=True, delete_stale_in_window=False, "
    "parallelism=0, batch_rows=100000, batch_bytes=4194304, insert_bytes=33554432, "
    "max_memory_bytes=536870912, max_memory_fraction=0.0, partition_column=None, "
    "partition_source_expr=None, read_max_rows_per_sec=None, chunk_rows=None, "
    "retry_max_attempts=1, column_transforms=None, column_transform_types=None, "
    "evolve_schema=False, state_table_name=..., staging_suffix=..., application_name=..., "
    "type_overrides=None, rename=None, include=None, exclude=None, not_null=None, "
    "tinyint1_as_bool=True, numeric_as_decimal=None, on_progress=None, validate=None)\n--\n\n"
    "Transfer one table from PostgreSQL, MySQL, or BigQuery into ClickHouse or BigQuery."};

}  // namespace

PyMethodDef* sync_method_def() {
    static_assert(kParamCount == 48);
    return &sync_def;
}

}  // namespace bpy
