/*
 * Builds the module's connection descriptor objects. Each __new__ binds its arguments against a
 * static Signature, converts them into a descriptor struct with the BoundArgs accessors, checks
 * the rules the struct needs beyond types, and wraps the struct in a new instance of the requested
 * type. parse_columns turns the columns argument of the API sources into ColumnDesc values, taking
 * each path from a 3-tuple or from the separate paths dict, and reports the paths that name no
 * column. descriptor_class_def supplies each class's name, text signature, docstring and slot
 * table of constructor, repr and dealloc, all with one holder size.
 */
#include "python/module/descriptors.hpp"

#include <fmt/format.h>

#include "engine/core/config.hpp"
#include "python/module/binder.hpp"
#include "python/module/classes.hpp"
#include "python/module/text_forms.hpp"

#include <algorithm>
#include <memory>

namespace bpy {

// --- parse_columns ----------------------------------------------------------------------------

namespace {

// Sets a RuntimeError with the given text and returns false, which lets the constructors write
// `return raise_runtime(...), nullptr`.
bool raise_runtime(const std::string& text) {
    Ref msg(new_str(text));
    if (msg) PyErr_SetObject(PyExc_RuntimeError, msg.get());
    return false;
}

// Gives no path when there is no paths dict or when it has no entry for this column name.
OptText path_for(const std::optional<std::map<std::string, std::string>>& paths,
                 const std::string& name) {
    if (!paths) return std::nullopt;
    auto it = paths->find(name);
    if (it == paths->end()) return std::nullopt;
    return it->second;
}

// A tuple of exactly `n` str items, or false (no exception) when the shape differs.
bool all_str_tuple(PyObject* item, Py_ssize_t n) {
    // PyTuple_Check admits tuple subclasses such as named tuples, while a list of two str fails
    // the shape check and so ends in the RuntimeError in parse_columns.
    if (!PyTuple_Check(item) || PyTuple_Size(item) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_Check(PyTuple_GetItem(item, i))) return false;
    return true;
}

}  // namespace

bool parse_columns(PyObject* columns,
                   const std::optional<std::map<std::string, std::string>>& paths,
                   std::vector<ColumnDesc>& out, std::vector<std::string>& unmatched) {
    std::vector<ColumnDesc> cols;
    // In dict form each key is a column name and each value its type, in insertion order; the path
    // can then come only from paths.
    if (PyDict_Check(columns)) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(columns, &pos, &key, &value)) {
            ColumnDesc c;
            // Both must be str; a non-str raises the str mismatch, which does not name the column.
            if (!convert_text(key, c.name) || !convert_text(value, c.type)) return false;
            c.path = path_for(paths, c.name);
            cols.push_back(std::move(c));
        }
    } else {
        // Any other iterable is walked item by item, and a non-iterable gets the TypeError from
        // PyObject_GetIter. A str is iterable too, but its one-character items are not tuples, so
        // it ends in the RuntimeError below.
        Ref iter(PyObject_GetIter(columns));
        if (!iter) return false;
        while (true) {
            Ref item(PyIter_Next(iter.get()));
            // PyIter_Next returns null both at the end and on error, so the pending error decides
            // which one it is.
            if (!item) {
                if (PyErr_Occurred() != nullptr) return false;
                break;
            }
            ColumnDesc c;
            // A 3-tuple's own path wins over any paths entry for the same name. The shape check
            // has already seen str items, so convert_text here fails only on text that does not
            // encode, such as a lone surrogate.
            if (all_str_tuple(item.get(), 3)) {
                std::string path;
                if (!convert_text(PyTuple_GetItem(item.get(), 0), c.name) ||
                    !convert_text(PyTuple_GetItem(item.get(), 1), c.type) ||
                    !convert_text(PyTuple_GetItem(item.get(), 2), path))
                    return false;
                c.path = std::move(path);
            } else if (all_str_tuple(item.get(), 2)) {
                if (!convert_text(PyTuple_GetItem(item.get(), 0), c.name) ||
                    !convert_text(PyTuple_GetItem(item.get(), 1), c.type))
                    return false;
                c.path = path_for(paths, c.name);
            } else {
                // Any other item, such as a list, a 1-tuple or a tuple holding a non-str, stops
                // the parse with this RuntimeError.
                return raise_runtime(
                    "each column must be (name, type) or (name, type, path), or use a "
                    "{name: type} dict");
            }
            cols.push_back(std::move(c));
        }
    }
    // Zero columns are refused in both forms, so an empty dict or an empty list also fails.
    if (cols.empty()) return raise_runtime("columns is empty; declare at least one column");
    // unmatched is cleared only here, so an earlier failure leaves it unchanged, and out as well.
    unmatched.clear();
    // A paths entry counts as matched when any column has its name, even one whose 3-tuple gave
    // its own path. Example: paths {'a': 'x.y', 'z': 'q'} with columns [('a', 'STRING')] gives
    // column a the path x.y and unmatched ['z']; names come in the map's sorted order.
    if (paths) {
        for (const auto& [name, path] : *paths) {
            if (std::none_of(cols.begin(), cols.end(),
                             [&](const ColumnDesc& c) { return c.name == name; }))
                unmatched.push_back(name);
        }
    }
    out = std::move(cols);
    return true;
}

// --- constructors -----------------------------------------------------------------------------

namespace {

template <class T>
PyObject* finish(PyTypeObject* type, T&& value) {
    // decay_t strips reference and const so that the struct is moved into a new heap value; if
    // wrap_value returns null, the unique_ptr frees it.
    return wrap_value(type, std::make_unique<std::decay_t<T>>(std::forward<T>(value)));
}

// Optional dict of str -> str as a lookup map (for `paths`).
bool paths_arg(BoundArgs& a, size_t i, std::optional<std::map<std::string, std::string>>& out) {
    // None and an omitted parameter both give no map, which differs from an empty dict, which
    // gives an empty map.
    if (a.is_none(i)) {
        out.reset();
        return true;
    }
    TextPairs pairs;
    if (!a.text_map(i, pairs)) return false;
    // Dict keys are already distinct, so no pair is lost when the map is built.
    out.emplace(pairs.begin(), pairs.end());
    return true;
}

// Only dsn may come by position and nothing is required; the other names are keyword-only, which
// matches the '*' in the class's signature text.
const Signature kPostgresSig{
    "Postgres.__new__()",
    {"dsn", "host", "port", "user", "password", "database", "statement_timeout_secs",
     "ca_cert_file", "client_cert_file", "client_key_file"},
    1,
    0};

PyObject* postgres_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BoundArgs a;
        if (!a.bind(kPostgresSig, args, kwargs)) return nullptr;
        OptText dsn, host, user, password, database;
        std::optional<uint16_t> port;
        PostgresDesc d;
        // The || chain stops at the first failure, so the error names the first bad parameter in
        // this order. port goes through opt_u16, so it must be 0 to 65535 or None.
        // statement_timeout_secs defaults to 0 and is capped by kMaxPostgresStatementTimeoutSecs.
        if (!a.opt_text(0, dsn) || !a.opt_text(1, host) || !a.opt_u16(2, port) ||
            !a.opt_text(3, user) || !a.opt_text(4, password) || !a.opt_text(5, database) ||
            !a.count(6, d.statement_timeout_secs, 0,
                     brindlepot::kMaxPostgresStatementTimeoutSecs) ||
            !a.opt_text(7, d.ca_cert_file) || !a.opt_text(8, d.client_cert_file) ||
            !a.opt_text(9, d.client_key_file))
            return nullptr;
        std::string error;
        // resolve_dsn combines dsn with the separate host, port, user, password and database
        // parameters. On failure it returns no value and leaves the reason in error, which is
        // raised as a RuntimeError.
        auto resolved =
            resolve_dsn("postgresql", "Postgres", dsn, host, port, user, password, database, error);
        // The comma operator sets the exception and then yields nullptr, the value __new__ returns
        // on failure.
        if (!resolved) return raise_runtime(error), nullptr;
        d.dsn = std::move(*resolved);
        return finish(type, std::move(d));
    });
}

const Signature kMySqlSig{
    "MySQL.__new__()",
    {"dsn", "host", "port", "user", "password", "database", "statement_timeout_secs",
     "ca_cert_file", "require_tls", "client_cert_file", "client_key_file"},
    1,
    0};

PyObject* mysql_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BoundArgs a;
        if (!a.bind(kMySqlSig, args, kwargs)) return nullptr;
        OptText dsn, host, user, password, database;
        std::optional<uint16_t> port;
        MySqlDesc d;
        // The order is the same as for Postgres, with a different timeout cap and with
        // require_tls, a flag that must be True, False or a NumPy bool and defaults to False.
        if (!a.opt_text(0, dsn) || !a.opt_text(1, host) || !a.opt_u16(2, port) ||
            !a.opt_text(3, user) || !a.opt_text(4, password) || !a.opt_text(5, database) ||
            !a.count(6, d.statement_timeout_secs, 0, brindlepot::kMaxStatementTimeoutSecs) ||
            !a.opt_text(7, d.ca_cert_file) || !a.flag(8, d.require_tls, false) ||
            !a.opt_text(9, d.client_cert_file) || !a.opt_text(10, d.client_key_file))
            return nullptr;
        std::string error;
        auto resolved =
            resolve_dsn("mysql", "MySQL", dsn, host, port, user, password, database, error);
        if (!resolved) return raise_runtime(error), nullptr;
        d.dsn = std::move(*resolved);
        return finish(type, std::move(d));
    });
}

const Signature kBigQuerySig{
    "BigQuery.__new__()",
    {"project_id", "credentials_file", "credentials_json", "dataset_id", "write_method"},
    1,
    0};

PyObject* bigquery_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BoundArgs a;
        if (!a.bind(kBigQuerySig, args, kwargs)) return nullptr;
        BigQueryDesc d;
        // write_method is taken as any str and defaults to "storage_write".
        if (!a.opt_text(0, d.project_id) || !a.opt_text(1, d.credentials_file) ||
            !a.opt_text(2, d.credentials_json) || !a.opt_text(3, d.dataset_id) ||
            !a.text(4, d.write_method, "storage_write"))
            return nullptr;
        return finish(type, std::move(d));
    });
}

// The first four names are both positional and required: account_id, passcode, event_name and
// columns.
const Signature kCleverTapSig{
    "CleverTap.__new__()",
    {"account_id", "passcode", "event_name", "columns", "region", "batch_size", "from_date",
     "to_date", "lookback_days", "paths", "base_url"},
    4,
    4};

PyObject* clevertap_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BoundArgs a;
        if (!a.bind(kCleverTapSig, args, kwargs)) return nullptr;
        CleverTapDesc d;
        std::string region;
        std::optional<std::map<std::string, std::string>> paths;
        OptText base_url;
        // columns, in slot 3, is skipped here and parsed after the other parameters, so their
        // errors are reported first. region defaults to "sg1" and batch_size to 5000.
        if (!a.text(0, d.account_id) || !a.text(1, d.passcode) || !a.text(2, d.event_name) ||
            !a.text(4, region, "sg1") || !a.u32(5, d.batch_size, 5000) ||
            !a.opt_text(6, d.from_date) || !a.opt_text(7, d.to_date) ||
            !a.u32(8, d.lookback_days, 0) || !paths_arg(a, 9, paths) || !a.opt_text(10, base_url))
            return nullptr;
        // raw(3) is never null here, because bind has already raised for a missing columns
        // argument.
        if (!parse_columns(a.raw(3), paths, d.columns, d.unmatched_paths)) return nullptr;
        d.base_url =
            base_url ? *base_url : "https://" + region + "." + std::string(kCleverTapApiHost);
        return finish(type, std::move(d));
    });
}

const Signature kAppsFlyerSig{"AppsFlyer.__new__()",
                              {"api_token", "app_id", "report_type", "columns", "from_date",
                               "to_date", "lookback_days", "paths", "extra_params", "base_url"},
                              4,
                              4};

PyObject* appsflyer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BoundArgs a;
        if (!a.bind(kAppsFlyerSig, args, kwargs)) return nullptr;
        AppsFlyerDesc d;
        std::optional<std::map<std::string, std::string>> paths;
        // extra_params takes a str-to-str dict and is empty when omitted or None; base_url falls
        // back to kAppsFlyerBaseUrl.
        if (!a.text(0, d.api_token) || !a.text(1, d.app_id) || !a.text(2, d.report_type) ||
            !a.opt_text(4, d.from_date) || !a.opt_text(5, d.to_date) ||
            !a.u32(6, d.lookback_days, 0) || !paths_arg(a, 7, paths) ||
            !a.text_map(8, d.extra_params) || !a.text(9, d.base_url, kAppsFlyerBaseUrl))
            return nullptr;
        if (!parse_columns(a.raw(3), paths, d.columns, d.unmatched_paths)) return nullptr;
        return finish(type, std::move(d));
    });
}

const Signature kHttpApiSig{
    "HttpApi.__new__()",
    {"url", "columns", "method", "headers", "body", "format", "records_path", "next_cursor_path",
     "cursor_param", "state_id", "from_date", "to_date", "lookback_days", "paths"},
    2,
    2};

PyObject* httpapi_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BoundArgs a;
        if (!a.bind(kHttpApiSig, args, kwargs)) return nullptr;
        HttpApiDesc d;
        std::string format;
        std::optional<std::map<std::string, std::string>> paths;
        // method defaults to "GET" and format to "json"; only format is case-folded, below.
        if (!a.text(0, d.url) || !a.text(2, d.method, "GET") || !a.text_map(3, d.headers) ||
            !a.opt_text(4, d.body) || !a.text(5, format, "json") ||
            !a.opt_text(6, d.records_path) || !a.opt_text(7, d.next_cursor_path) ||
            !a.opt_text(8, d.cursor_param) || !a.opt_text(9, d.state_id) ||
            !a.opt_text(10, d.from_date) || !a.opt_text(11, d.to_date) ||
            !a.u32(12, d.lookback_days, 0) || !paths_arg(a, 13, paths))
            return nullptr;
        if (!parse_columns(a.raw(1), paths, d.columns, d.unmatched_paths)) return nullptr;
        // format is compared in lower case, so "CSV" and "Csv" also select CSV, and the error
        // quotes the lowered text.
        std::string lowered = ascii_lower(format);
        if (lowered == "json") {
            d.csv = false;
        } else if (lowered == "csv") {
            d.csv = true;
            // CSV responses have no records array, so any records_path given is dropped.
            d.records_path.reset();
        } else {
            return raise_runtime(
                       fmt::format("invalid format {}; expected 'json' or 'csv'", quote(lowered))),
                   nullptr;
        }
        // Giving exactly one of next_cursor_path and cursor_param is a RuntimeError, while giving
        // neither turns cursor pagination off.
        if (d.next_cursor_path.has_value() != d.cursor_param.has_value())
            return raise_runtime(
                       "next_cursor_path and cursor_param must be set together for cursor "
                       "pagination"),
                   nullptr;
        return finish(type, std::move(d));
    });
}

// Only bucket is positional and required.
const Signature kS3ArchiveSig{
    "S3Archive.__new__()",
    {"bucket", "prefix", "region", "access_key_id", "secret_access_key", "endpoint", "compression"},
    1,
    1};

PyObject* s3archive_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BoundArgs a;
        if (!a.bind(kS3ArchiveSig, args, kwargs)) return nullptr;
        S3ArchiveDesc d;
        // prefix defaults to empty text and compression to "zstd"; region and credentials stay
        // unset when omitted.
        if (!a.text(0, d.bucket) || !a.text(1, d.prefix, "") || !a.opt_text(2, d.region) ||
            !a.opt_text(3, d.access_key_id) || !a.opt_text(4, d.secret_access_key) ||
            !a.opt_text(5, d.endpoint) || !a.text(6, d.compression, "zstd"))
            return nullptr;
        return finish(type, std::move(d));
    });
}

const Signature kClickHouseSig{"ClickHouse.__new__()",
                               {"url", "database", "user", "password", "compression", "archive",
                                "settings", "insert_dedup_token"},
                               1,
                               1};

PyObject* clickhouse_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BoundArgs a;
        if (!a.bind(kClickHouseSig, args, kwargs)) return nullptr;
        ClickHouseDesc d;
        TextPairs settings;
        // database and user default to "default", password to empty text and compression to
        // "zstd".
        if (!a.text(0, d.url) || !a.text(1, d.database, "default") ||
            !a.text(2, d.user, "default") || !a.text(3, d.password, "") ||
            !a.text(4, d.compression, "zstd"))
            return nullptr;
        // object() is null for an omitted archive and for None alike, so archive=None means no
        // archive.
        if (PyObject* archive = a.object(5)) {
            // Anything other than an S3Archive instance raises the mismatch, and fail(5) prefixes
            // it, giving a TypeError such as "argument 'archive': 'str' object cannot be converted
            // to 'S3Archive'".
            if (!is_instance(archive, ClassId::S3Archive))
                return raise_mismatch(archive, "S3Archive"), a.fail(5), nullptr;
            // The S3ArchiveDesc held by the archive object is assigned to d.archive.
            d.archive = value_of<S3ArchiveDesc>(archive);
        }
        // settings and insert_dedup_token are converted only after archive, so an archive error is
        // reported before theirs.
        if (!a.text_map(6, settings) || !a.flag(7, d.insert_dedup_token, false)) return nullptr;
        // insert_or_assign lets each given setting replace any entry with the same key already in
        // d.settings; the strings are moved out because settings is not used afterwards.
        for (auto& [k, v] : settings) d.settings.insert_or_assign(std::move(k), std::move(v));
        return finish(type, std::move(d));
    });
}

// --- printed forms as slots -------------------------------------------------------------------

template <class T, std::string (*Fn)(const T&)>
PyObject* repr_slot(PyObject* self) {
    // Converts the held struct to text with Fn and returns it as a new str, so Fn alone decides
    // what is shown.
    return guarded<PyObject*>(nullptr,
                              [&]() -> PyObject* { return new_str(Fn(value_of<T>(self))); });
}

// The repr shows no part of the DSN, whatever it holds.
std::string repr_postgres(const PostgresDesc&) { return "Postgres(dsn=***)"; }
std::string repr_mysql(const MySqlDesc&) { return "MySQL(dsn=***)"; }

template <class T>
PyType_Slot* descriptor_slots(newfunc ctor, reprfunc repr) {
    // The array is a function-local static, one per T, so it keeps the ctor and repr of the first
    // call for that T; each T here is only ever passed one pair. It ends with the {0, nullptr}
    // terminator and has no Py_tp_doc entry.
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(ctor)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_holder<T>)},
        {0, nullptr},
    };
    return slots;
}

// Every Holder<T> is a Python object header followed by one pointer, so Holder<int> gives the
// basicsize for all descriptor classes.
constexpr int kHolderSize = static_cast<int>(sizeof(Holder<int>));

}  // namespace

const ClassDef& descriptor_class_def(ClassId id);

// Each ClassDef is built on the first call and lives until the process ends, so the returned
// reference stays valid.
const ClassDef& descriptor_class_def(ClassId id) {
    // The signature text mirrors kPostgresSig: dsn comes before the '*' and the rest are
    // keyword-only, and statement_timeout_secs=0 matches the count default.
    static const ClassDef postgres{
        "Postgres",
        "(dsn=None, *, host=None, port=None, user=None, password=None, database=None, "
        "statement_timeout_secs=0, ca_cert_file=None, client_cert_file=None, "
        "client_key_file=None)",
        "PostgreSQL source connection descriptor.",
        descriptor_slots<PostgresDesc>(postgres_new, repr_slot<PostgresDesc, repr_postgres>),
        kHolderSize};
    static const ClassDef mysql{
        "MySQL",
        "(dsn=None, *, host=None, port=None, user=None, password=None, database=None, "
        "statement_timeout_secs=0, ca_cert_file=None, require_tls=False, "
        "client_cert_file=None, client_key_file=None)",
        "MySQL source connection descriptor (e.g. AWS RDS for MySQL).",
        descriptor_slots<MySqlDesc>(mysql_new, repr_slot<MySqlDesc, repr_mysql>), kHolderSize};
    // write_method=... stands for the constructor's default "storage_write".
    static const ClassDef bigquery{
        "BigQuery",
        "(project_id=None, *, credentials_file=None, credentials_json=None, dataset_id=None, "
        "write_method=...)",
        "Google BigQuery connection descriptor, usable as either a `source` or a\n"
        "`target` for `sync()`.\n"
        "\n"
        "Authentication uses the service-account JSON key file `credentials_file`\n"
        "when it is given, and otherwise Application Default Credentials: the\n"
        "`GOOGLE_APPLICATION_CREDENTIALS` or `GOOGLE_APPLICATION_CREDENTIALS_JSON`\n"
        "environment variable, the GCE/GKE metadata server, or the well-known\n"
        "credentials file of the `gcloud` command-line tool.\n"
        "\n"
        "`dataset_id` is required only when this object is the `target=` (it is\n"
        "BigQuery's counterpart of ClickHouse's `database`); it is not used as a\n"
        "`source=`, where `source_table`/`source_query` already carry the dataset.\n"
        "\n"
        "`write_method`, either `\"insert_all\"` or `\"storage_write\"`, selects how\n"
        "rows are written when this object is a `target=`; it is ignored as a\n"
        "`source=`.",
        descriptor_slots<BigQueryDesc>(bigquery_new, repr_slot<BigQueryDesc, repr_bigquery>),
        kHolderSize};
    // region=... stands for the constructor's default "sg1", while batch_size=5000 and
    // lookback_days=0 match the u32 defaults.
    static const ClassDef clevertap{
        "CleverTap",
        "(account_id, passcode, event_name, columns, *, region=..., batch_size=5000, "
        "from_date=None, to_date=None, lookback_days=0, paths=None, base_url=None)",
        "CleverTap Data Export API source of events, for a BigQuery or ClickHouse\n"
        "destination.\n"
        "\n"
        "`columns` declares the output schema as a list of `(name, bq_type)` or\n"
        "`(name, bq_type, dotted_path)` tuples, or as a `{name: bq_type}` dict; a\n"
        "`path` (or `paths={name: \"a.b\"}`) extracts a value from the nested event\n"
        "JSON. Authentication is `account_id` plus `passcode`. `region` picks the\n"
        "API host (default `sg1`, i.e. `https://sg1.api.clevertap.com`). The\n"
        "`[from_date, to_date]` window (`\"YYYY-MM-DD\"`) is the full-refresh window\n"
        "and the floor of an incremental transfer's first run.",
        descriptor_slots<CleverTapDesc>(clevertap_new, repr_slot<CleverTapDesc, repr_clevertap>),
        kHolderSize};
    // base_url=... stands for kAppsFlyerBaseUrl, which the constructor uses when the argument is
    // omitted.
    static const ClassDef appsflyer{
        "AppsFlyer",
        "(api_token, app_id, report_type, columns, *, from_date=None, to_date=None, "
        "lookback_days=0, paths=None, extra_params=None, base_url=...)",
        "AppsFlyer raw-data Pull API source (a CSV report), for a BigQuery or\n"
        "ClickHouse destination.\n"
        "\n"
        "`columns` declares the output schema; each column reads the CSV header\n"
        "equal to its `path` (or its `name`). Authentication is the V2.0\n"
        "`api_token`. The Pull API has hard daily caps on calls and rows; for high\n"
        "volume use AppsFlyer Data Locker instead.",
        descriptor_slots<AppsFlyerDesc>(appsflyer_new, repr_slot<AppsFlyerDesc, repr_appsflyer>),
        kHolderSize};
    // method=... and format=... stand for "GET" and "json"; columns follows url as the second
    // required positional.
    static const ClassDef httpapi{
        "HttpApi",
        "(url, columns, *, method=..., headers=None, body=None, format=..., "
        "records_path=None, next_cursor_path=None, cursor_param=None, state_id=None, "
        "from_date=None, to_date=None, lookback_days=0, paths=None)",
        "Generic HTTP/REST or CSV API source, for a BigQuery or ClickHouse\n"
        "destination.\n"
        "\n"
        "Issues a `GET`/`POST` to `url` with the given `headers` (where\n"
        "authentication belongs), then parses the response as JSON\n"
        "(`format=\"json\"`, with `records_path` locating the records array) or CSV\n"
        "(`format=\"csv\"`). `{from}`/`{to}` in `url`/`body` are replaced with the\n"
        "window dates. For cursor pagination set `next_cursor_path` (where the next\n"
        "cursor sits in the JSON response) and `cursor_param` (the query parameter\n"
        "that sends it back). The output schema is declared through `columns`, in\n"
        "the same forms as for `CleverTap`.",
        descriptor_slots<HttpApiDesc>(httpapi_new, repr_slot<HttpApiDesc, repr_httpapi>),
        kHolderSize};
    // database=..., user=..., password=... and compression=... stand for "default", "default",
    // empty text and "zstd".
    static const ClassDef clickhouse{
        "ClickHouse",
        "(url, *, database=..., user=..., password=..., compression=..., archive=None, "
        "settings=None, insert_dedup_token=False)",
        "Where to write to.",
        descriptor_slots<ClickHouseDesc>(clickhouse_new,
                                         repr_slot<ClickHouseDesc, repr_clickhouse>),
        kHolderSize};
    // prefix=... and compression=... stand for empty text and "zstd".
    static const ClassDef s3archive{
        "S3Archive",
        "(bucket, *, prefix=..., region=None, access_key_id=None, secret_access_key=None, "
        "endpoint=None, compression=...)",
        "Optional archive in S3 or an S3-compatible store (e.g. MinIO), attached to\n"
        "a `ClickHouse` destination through its `archive=` parameter. Every batch\n"
        "synced into ClickHouse is also written as Parquet, one file per parallel\n"
        "partition, to `s3://{bucket}/{prefix}/{dest_table}/dt=<date>/run=<id>/`\n"
        "followed by `part-<partition>.parquet`. It is a secondary backup and\n"
        "history side channel: omitting `archive` disables it with no effect on the\n"
        "ClickHouse write path.\n"
        "\n"
        "`region`, `access_key_id` and `secret_access_key` default to the standard\n"
        "AWS credential chain (environment variables, IAM role) when omitted; set\n"
        "them explicitly to override it, or to point at an S3-compatible service\n"
        "through `endpoint`. Plain HTTP is allowed automatically whenever\n"
        "`endpoint` is set, while real AWS S3 always uses HTTPS.",
        descriptor_slots<S3ArchiveDesc>(s3archive_new, repr_slot<S3ArchiveDesc, repr_s3archive>),
        kHolderSize};
    // Each listed id returns its own def; S3Archive comes through the default branch, as does any
    // id not listed.
    switch (id) {
        case ClassId::Postgres:
            return postgres;
        case ClassId::MySQL:
            return mysql;
        case ClassId::BigQuery:
            return bigquery;
        case ClassId::CleverTap:
            return clevertap;
        case ClassId::AppsFlyer:
            return appsflyer;
        case ClassId::HttpApi:
            return httpapi;
        case ClassId::ClickHouse:
            return clickhouse;
        default:
            return s3archive;
    }
}

}  // namespace bpy
