/*
 * Describes every `sync()` parameter once, in the constant table `kOptions`, and derives from it
 * the binder signature, the text signature shown in the docstring, and the conversion of bound
 * arguments into `SyncArgs`. Each `Option` holds a name, a kind, a default and a converter
 * generated from a member pointer. Its consteval constructor rejects at compile time a kind that
 * does not match the field's type or a default the kind cannot take. The required options lead the
 * table and are the positional ones; all the rest are keyword-only. Descriptor arguments are
 * matched against the registered classes, and a multi-line TypeError lists every variant when none
 * matches.
 */
#include "python/module/sync_options.hpp"

#include "python/module/classes.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace bpy {

namespace bp = brindlepot;

brindlepot::StringMap string_map(TextPairs&& pairs) {
    bp::StringMap out;
    // A later duplicate key overwrites an earlier one, so [("a","1"), ("a","2")] gives a = "2".
    for (auto& [k, v] : pairs) out.insert_or_assign(std::move(k), std::move(v));
    return out;
}

namespace {

// --- descriptor arguments ---------------------------------------------------------------------

struct Variant {
    ClassId id;
    const char* name;
};

// Used only to build the error text; `extract_source` checks the classes in its own order.
constexpr Variant kSourceVariants[] = {
    {ClassId::Postgres, "Postgres"},   {ClassId::MySQL, "MySQL"},
    {ClassId::BigQuery, "BigQuery"},   {ClassId::CleverTap, "CleverTap"},
    {ClassId::AppsFlyer, "AppsFlyer"}, {ClassId::HttpApi, "HttpApi"},
};
// BigQuery is listed in both tables, so the same descriptor class is accepted as a source and as a
// target.
constexpr Variant kDestinationVariants[] = {
    {ClassId::ClickHouse, "ClickHouse"},
    {ClassId::BigQuery, "BigQuery"},
};

// The TypeError of a descriptor argument that matches none of the accepted classes.
template <size_t N>
bool raise_no_variant(PyObject* obj, const char* enum_name, const Variant (&variants)[N]) {
    std::string names;
    for (size_t i = 0; i < N; ++i) {
        // Names are joined with " | ", giving for example "ClickHouse | BigQuery".
        if (i > 0) names += " | ";
        names += variants[i].name;
    }
    std::string text = fmt::format("failed to extract enum {} ('{}')", enum_name, names);
    for (const Variant& v : variants) {
        // The field index is always 0, so the reason reads, for example, "failed to extract field
        // AnyDestination::ClickHouse.0".
        std::string reason = fmt::format("failed to extract field {}::{}.{}", enum_name, v.name, 0);
        // Adds one line per accepted variant, each ending with `mismatch_text` for the given
        // object.
        text += fmt::format("\n- variant {} ({}): {}", v.name, v.name,
                            fmt::format("TypeError: {}, caused by TypeError: {}", reason,
                                        mismatch_text(obj, v.name)));
    }
    Ref msg(new_str(text));
    // If the message cannot be made, the error left by `new_str` stays set; the result is false
    // either way.
    if (msg) PyErr_SetObject(PyExc_TypeError, msg.get());
    return false;
}

bool extract_source(PyObject* obj, AnySource& out) {
    // The first class the object is an instance of decides which descriptor is stored in `out`.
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

// --- the table's vocabulary -------------------------------------------------------------------

enum class Kind {
    Source,       // a source descriptor
    Destination,  // a destination descriptor
    Text,
    OptText,
    Count,
    OptCount,
    AttemptCount,  // a count that fits in 32 bits
    Fraction,
    Flag,
    TextList,
    TextMap,
    Callable,  // any object, kept as given
};

struct Default {
    // Only the member matching `form` is meaningful; the others keep their zero values.
    enum class Form { Required, None, Text, Count, Fraction, Flag } form;
    const char* text = nullptr;
    uint64_t count = 0;
    double fraction = 0.0;
    bool flag = false;
};

constexpr Default required{Default::Form::Required};
constexpr Default none{Default::Form::None};
// The helpers fill the aggregate by position, leaving each member ahead of the one they set at its
// zero value.
constexpr Default text(const char* v) { return {Default::Form::Text, v}; }
constexpr Default count(uint64_t v) { return {Default::Form::Count, nullptr, v}; }
constexpr Default fraction(double v) { return {Default::Form::Fraction, nullptr, 0, v}; }
constexpr Default flag(bool v) { return {Default::Form::Flag, nullptr, 0, 0.0, v}; }

// The kind whose conversion produces a value of type T.
template <class T>
consteval Kind kind_of() {
    // A type that matches none of these reaches the end with no return, which is not a constant
    // expression, so the table fails to compile.
    if constexpr (std::is_same_v<T, AnySource>) return Kind::Source;
    if constexpr (std::is_same_v<T, AnyDestination>) return Kind::Destination;
    if constexpr (std::is_same_v<T, std::string>) return Kind::Text;
    if constexpr (std::is_same_v<T, std::optional<std::string>>) return Kind::OptText;
    if constexpr (std::is_same_v<T, uint64_t>) return Kind::Count;
    if constexpr (std::is_same_v<T, std::optional<uint64_t>>) return Kind::OptCount;
    if constexpr (std::is_same_v<T, uint32_t>) return Kind::AttemptCount;
    if constexpr (std::is_same_v<T, double>) return Kind::Fraction;
    if constexpr (std::is_same_v<T, bool>) return Kind::Flag;
    if constexpr (std::is_same_v<T, std::vector<std::string>>) return Kind::TextList;
    if constexpr (std::is_same_v<T, bp::StringMap>) return Kind::TextMap;
    if constexpr (std::is_same_v<T, PyObject*>) return Kind::Callable;
}

// A text the signature can show between single quotes as it is.
consteval bool plain_literal(std::string_view text) {
    // Rejecting quotes and backslashes lets `shown` wrap the text in single quotes without
    // escaping.
    return text.find_first_of("'\\") == std::string_view::npos;
}

consteval bool default_fits(Kind kind, const Default& d) {
    using F = Default::Form;
    switch (kind) {
        case Kind::Source:
        case Kind::Destination:
            return d.form == F::Required;
        case Kind::Text:
            // A text option is either required, like `dest_table`, or defaults to a plain literal.
            return d.form == F::Required || (d.form == F::Text && d.text != nullptr &&
                                             plain_literal(std::string_view(d.text)));
        case Kind::Count:
            return d.form == F::Count;
        case Kind::AttemptCount:
            // For example, `count(1)` fits a `uint32_t` field, while a count above the 32-bit
            // maximum is rejected at compile time.
            return d.form == F::Count && d.count <= std::numeric_limits<uint32_t>::max();
        case Kind::Fraction:
            return d.form == F::Fraction;
        case Kind::Flag:
            return d.form == F::Flag;
        case Kind::OptText:
        case Kind::OptCount:
        case Kind::TextList:
        case Kind::TextMap:
        case Kind::Callable:
            // Optional, list, map and callable kinds take only None as their default.
            return d.form == F::None;
    }
    return false;
}

// Converts parameter i into `out` by the rule of its type, taking the default when not given.
template <class T>
bool convert_into(BoundArgs& a, size_t i, const Default& d, T& out) {
    if constexpr (std::is_same_v<T, AnySource>) {
        // `a.fail(i)` runs only after extraction has failed and the TypeError is set; its result
        // becomes the return value.
        return extract_source(a.raw(i), out) || a.fail(i);
    } else if constexpr (std::is_same_v<T, AnyDestination>) {
        return extract_destination(a.raw(i), out) || a.fail(i);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return a.text(i, out, d.text);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return a.opt_text(i, out);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return a.count(i, out, d.count);
    } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
        return a.opt_count(i, out);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        // The narrowing keeps every bit, since `default_fits` has already bounded the default to
        // the 32-bit range.
        return a.u32(i, out, static_cast<uint32_t>(d.count));
    } else if constexpr (std::is_same_v<T, double>) {
        return a.fraction(i, out, d.fraction);
    } else if constexpr (std::is_same_v<T, bool>) {
        return a.flag(i, out, d.flag);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return a.text_list(i, out);
    } else if constexpr (std::is_same_v<T, bp::StringMap>) {
        TextPairs pairs;
        if (!a.text_map(i, pairs)) return false;
        // Pairs go through `string_map`, so duplicate keys resolve in the same way as for the
        // source maps.
        out = string_map(std::move(pairs));
        return true;
    } else {
        static_assert(std::is_same_v<T, PyObject*>);
        out = a.object(i);  // only None means none
        return true;
    }
}

using Convert = bool (*)(BoundArgs&, size_t, const Default&, SyncArgs&);

// Where a converted value goes, and the kind its type implies.
struct Store {
    Kind kind;
    Convert convert;
};

// `MemberOf` gives the field type of a pointer-to-member type; for example, `std::string
// SyncArgs::*` yields `std::string`.
template <class>
struct MemberOf;
template <class T, class C>
struct MemberOf<T C::*> {
    using type = T;
};

template <auto Field>
consteval Store config_field() {
    using T = typename MemberOf<decltype(Field)>::type;
    // `Field` is a template argument, so the lambda captures nothing and converts to the plain
    // `Convert` pointer the table stores.
    return {kind_of<T>(), [](BoundArgs& a, size_t i, const Default& d, SyncArgs& s) {
                return convert_into(a, i, d, s.config.*Field);
            }};
}

template <auto Field>
consteval Store arg_field() {
    using T = typename MemberOf<decltype(Field)>::type;
    return {kind_of<T>(), [](BoundArgs& a, size_t i, const Default& d, SyncArgs& s) {
                return convert_into(a, i, d, s.*Field);
            }};
}

struct Option {
    const char* name;
    Kind kind;
    Default dflt;
    Convert convert;

    // A kind that does not match its field's type, or a default the kind cannot have, does not
    // compile.
    consteval Option(const char* n, Kind k, Default d, Store store)
        : name(n), kind(k), dflt(d), convert(store.convert) {
        // A throw during constant evaluation makes the entry ill-formed, so the build stops with
        // this message.
        if (store.kind != k) throw "the kind does not match the type of the field";
        if (!default_fits(k, d)) throw "the default does not suit the kind";
    }
};

using C = bp::TransferConfig;
using K = Kind;

// A parameter's index in this table is the index `convert_sync_args` passes to its converter, and
// its position in the names given to `sync_signature`, so both stay in step.
constexpr Option kOptions[] = {
    {"source", K::Source, required, arg_field<&SyncArgs::source>()},
    {"target", K::Destination, required, arg_field<&SyncArgs::target>()},
    {"dest_table", K::Text, required, config_field<&C::dest_table>()},
    {"source_table", K::OptText, none, config_field<&C::source_table>()},
    {"source_query", K::OptText, none, config_field<&C::source_query>()},
    {"state_key", K::OptText, none, config_field<&C::state_key>()},
    {"mode", K::Text, text("full"), arg_field<&SyncArgs::mode>()},
    {"watermark", K::OptText, none, config_field<&C::watermark>()},
    {"watermark_source_expr", K::OptText, none, config_field<&C::watermark_source_expr>()},
    {"lookback_seconds", K::Count, count(0), config_field<&C::lookback_seconds>()},
    {"seed_watermark", K::OptText, none, arg_field<&SyncArgs::seed_watermark>()},
    {"skip_to_max", K::Flag, flag(false), arg_field<&SyncArgs::skip_to_max>()},
    {"advance_watermark", K::Flag, flag(true), config_field<&C::advance_watermark>()},
    {"key", K::TextList, none, config_field<&C::key>()},
    {"create_if_missing", K::Flag, flag(true), config_field<&C::create_if_missing>()},
    {"engine", K::OptText, none, config_field<&C::engine>()},
    {"order_by", K::TextList, none, config_field<&C::order_by>()},
    {"partition_by", K::OptText, none, config_field<&C::partition_by>()},
    {"primary_key", K::TextList, none, config_field<&C::primary_key>()},
    {"merge_prune_partition_by", K::OptText, none, config_field<&C::merge_prune_partition_by>()},
    {"merge_prune_key_range", K::Flag, flag(true), config_field<&C::merge_prune_key_range>()},
    {"delete_stale_in_window", K::Flag, flag(false), config_field<&C::delete_stale_in_window>()},
    {"parallelism", K::Count, count(0), config_field<&C::parallelism>()},
    {"batch_rows", K::Count, count(100000), config_field<&C::batch_rows>()},
    {"batch_bytes", K::Count, count(4194304), config_field<&C::batch_bytes>()},
    {"insert_bytes", K::Count, count(33554432), config_field<&C::insert_bytes>()},
    {"max_memory_bytes", K::Count, count(536870912), config_field<&C::max_memory_bytes>()},
    {"max_memory_fraction", K::Fraction, fraction(0.0), config_field<&C::max_memory_fraction>()},
    {"partition_column", K::OptText, none, config_field<&C::partition_column>()},
    {"partition_source_expr", K::OptText, none, config_field<&C::partition_source_expr>()},
    {"read_max_rows_per_sec", K::OptCount, none, config_field<&C::read_max_rows_per_sec>()},
    {"chunk_rows", K::OptCount, none, config_field<&C::chunk_rows>()},
    {"retry_max_attempts", K::AttemptCount, count(1), config_field<&C::retry_max_attempts>()},
    {"column_transforms", K::TextMap, none, config_field<&C::column_transforms>()},
    {"column_transform_types", K::TextMap, none, config_field<&C::column_transform_types>()},
    {"evolve_schema", K::Flag, flag(false), config_field<&C::evolve_schema>()},
    {"state_table_name", K::Text, text("_brindlepot_state"), config_field<&C::state_table_name>()},
    {"staging_suffix", K::Text, text("_brindlepot_tmp"), config_field<&C::staging_suffix>()},
    {"application_name", K::Text, text("brindlepot"), config_field<&C::application_name>()},
    {"type_overrides", K::TextMap, none, config_field<&C::type_overrides>()},
    {"rename", K::TextMap, none, config_field<&C::rename>()},
    {"include", K::TextList, none, config_field<&C::include>()},
    {"exclude", K::TextList, none, config_field<&C::exclude>()},
    {"not_null", K::TextList, none, config_field<&C::not_null>()},
    {"tinyint1_as_bool", K::Flag, flag(true), config_field<&C::tinyint1_as_bool>()},
    {"numeric_as_decimal", K::OptText, none, config_field<&C::numeric_as_decimal>()},
    {"on_progress", K::Callable, none, arg_field<&SyncArgs::on_progress>()},
    {"validate", K::Callable, none, arg_field<&SyncArgs::validate>()},
};

// The required parameters lead the table; they are the positional ones.
constexpr size_t kPositional = [] {
    // Counts the leading entries marked Required, stopping at the first entry that has a default.
    size_t n = 0;
    while (n < std::size(kOptions) && kOptions[n].dflt.form == Default::Form::Required) ++n;
    return n;
}();
// Fixes the positional count at three: `source`, `target` and `dest_table`.
static_assert(kPositional == 3);

// A default as the text signature shows it.
std::string shown(const Default& d) {
    switch (d.form) {
        case Default::Form::None:
            return "None";
        case Default::Form::Text:
            return fmt::format("'{}'", d.text);  // a plain_literal
        case Default::Form::Count:
            return fmt::format("{}", d.count);
        case Default::Form::Fraction: {
            std::string s = fmt::format("{}", d.fraction);
            // `{}` formats 0.0 as "0", which becomes "0.0". Text containing '.', 'e' or 'n', such
            // as "1e-05", "inf" or "nan", is kept as it is.
            if (s.find_first_of(".en") == std::string::npos) s += ".0";  // Python's float form
            return s;
        }
        case Default::Form::Flag:
            return d.flag ? "True" : "False";
        case Default::Form::Required:
            break;
    }
    return {};
}

}  // namespace

const Signature& sync_signature() {
    // Built on the first call and kept, so every call binds against the same name list.
    static const Signature sig = [] {
        std::vector<const char*> names;
        for (const Option& o : kOptions) names.push_back(o.name);
        return Signature{"sync()", std::move(names), kPositional, kPositional};
    }();
    return sig;
}

std::string sync_text_signature() {
    std::string out = "(";
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        if (i > 0) out += ", ";
        // The `*` marker goes before the first keyword-only name, giving "(source, target,
        // dest_table, *, source_table=None, ...".
        if (i == kPositional) out += "*, ";
        out += kOptions[i].name;
        if (i >= kPositional) out += "=" + shown(kOptions[i].dflt);
    }
    return out + ")";
}

bool convert_sync_args(BoundArgs& args, SyncArgs& out) {
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        // Stops at the first failure with its exception set; fields already converted stay in
        // `out`.
        if (!kOptions[i].convert(args, i, kOptions[i].dflt, out)) return false;
    }
    return true;
}

}  // namespace bpy
