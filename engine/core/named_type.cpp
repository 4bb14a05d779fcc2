#include "engine/core/named_type.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "engine/core/strings.hpp"
#include "engine/core/wall_clock.hpp"

namespace brindlepot::named {
namespace {

using arrow::DataType;

// "Name" or "Name(args)": the name and the text between the parentheses (none without them);
// none for another shape.
struct NameArgs {
    std::string_view name;
    std::optional<std::string_view> args;
};
std::optional<NameArgs> name_args(std::string_view text) {
    const auto open = text.find('(');
    if (open == std::string_view::npos) return NameArgs{strings::trim(text), std::nullopt};
    if (text.back() != ')') return std::nullopt;
    return NameArgs{strings::trim(text.substr(0, open)),
                    text.substr(open + 1, text.size() - open - 2)};
}

// A small decimal number (at most 1000), with a sign where allowed.
std::optional<int> small_int(std::string_view s, bool allow_minus) {
    s = strings::trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 1000) return std::nullopt;
    }
    return negative ? -value : value;
}

// "P" (scale 0) or "P, S".
std::optional<std::pair<int, int>> precision_scale(std::string_view args) {
    const auto comma = args.find(',');
    if (comma == std::string_view::npos) {
        auto p = small_int(args, false);
        if (!p) return std::nullopt;
        return std::pair{*p, 0};
    }
    auto p = small_int(args.substr(0, comma), false);
    auto s = small_int(args.substr(comma + 1), true);
    if (!p || !s) return std::nullopt;
    return std::pair{*p, *s};
}

// The text inside the one pair of single quotes of `text`.
std::optional<std::string> quoted(std::string_view text) {
    text = strings::trim(text);
    if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::nullopt;
    return std::string(text.substr(1, text.size() - 2));
}

using strings::unwrap;

NamedType of(Family family, std::string_view text) {
    NamedType n;
    n.family = family;
    n.text = std::string(text);
    return n;
}

NamedType integer(std::string_view text, int bits, bool is_signed) {
    NamedType n = of(Family::Integer, text);
    n.bits = bits;
    n.is_signed = is_signed;
    return n;
}

// The ClickHouse names of the integer, float, text and bool types: canonical (as ClickHouse
// writes them) and the SQL aliases it takes in any letter case.
std::optional<NamedType> clickhouse_simple(std::string_view t) {
    struct Name {
        std::string_view name;
        bool any_case;
        Family family;
        int bits;
        bool is_signed;
    };
    static constexpr Name kNames[] = {
        {"Int8", false, Family::Integer, 8, true},
        {"Int16", false, Family::Integer, 16, true},
        {"Int32", false, Family::Integer, 32, true},
        {"Int64", false, Family::Integer, 64, true},
        {"Int128", false, Family::Integer, 128, true},
        {"Int256", false, Family::Integer, 256, true},
        {"UInt8", false, Family::Integer, 8, false},
        {"UInt16", false, Family::Integer, 16, false},
        {"UInt32", false, Family::Integer, 32, false},
        {"UInt64", false, Family::Integer, 64, false},
        {"UInt128", false, Family::Integer, 128, false},
        {"UInt256", false, Family::Integer, 256, false},
        {"TINYINT", true, Family::Integer, 8, true},
        {"SMALLINT", true, Family::Integer, 16, true},
        {"INT", true, Family::Integer, 32, true},
        {"INTEGER", true, Family::Integer, 32, true},
        {"BIGINT", true, Family::Integer, 64, true},
        {"Float32", false, Family::Float, 32, true},
        {"Float64", false, Family::Float, 64, true},
        {"FLOAT", true, Family::Float, 32, true},
        {"REAL", true, Family::Float, 32, true},
        {"DOUBLE", true, Family::Float, 64, true},
        {"DOUBLE PRECISION", true, Family::Float, 64, true},
        {"String", false, Family::Text, 0, true},
        {"TEXT", true, Family::Text, 0, true},
        {"VARCHAR", true, Family::Text, 0, true},
        {"CHAR", true, Family::Text, 0, true},
        {"Bool", false, Family::Bool, 0, true},
        {"BOOLEAN", true, Family::Bool, 0, true},
        {"UUID", false, Family::Uuid, 0, true},
    };
    for (const Name& n : kNames) {
        if (n.any_case ? strings::ascii_iequals(t, n.name) : t == n.name) {
            NamedType out =
                n.family == Family::Integer ? integer(t, n.bits, n.is_signed) : of(n.family, t);
            out.bits = n.bits;
            return out;
        }
    }
    return std::nullopt;
}

// The Decimal family as ClickHouse reads it, the name in any letter case: "Decimal(P, S)",
// "Decimal(P)" and a bare "Decimal" (scale 0, precision 10), the same with its other names
// NUMERIC, DEC and FIXED; "Decimal32(S)" ... "Decimal256(S)" (precision 9, 18, 38, 76).
std::optional<NamedType> clickhouse_decimal(std::string_view t) {
    const auto call = name_args(t);
    if (!call) return std::nullopt;
    const std::string name = strings::ascii_upper(call->name);
    std::optional<std::pair<int, int>> form;
    if (name == "DECIMAL" || name == "NUMERIC" || name == "DEC" || name == "FIXED") {
        form = call->args ? precision_scale(*call->args) : std::pair{10, 0};
        if (!form) return of(Family::Other, t);
    } else {
        for (auto [bits, precision] : {std::pair{"32", 9}, {"64", 18}, {"128", 38}, {"256", 76}}) {
            if (name != std::string("DECIMAL") + bits) continue;
            if (!call->args || call->args->find(',') != std::string_view::npos) {
                return of(Family::Other, t);
            }
            auto s = small_int(*call->args, true);
            if (!s) return of(Family::Other, t);
            form = std::pair{precision, *s};
        }
        if (!form) return std::nullopt;
    }
    NamedType n = of(Family::Decimal, t);
    n.precision = form->first;
    n.scale = form->second;
    return n;
}

// Date, Date32, DateTime([zone]), DateTime64(P[, zone]); Date and DateTime in any letter case.
std::optional<NamedType> clickhouse_temporal(std::string_view t) {
    if (strings::ascii_iequals(t, "Date")) {
        NamedType n = of(Family::Date, t);
        n.dates = DateRange::ClickHouseDate;
        return n;
    }
    if (t == "Date32") return of(Family::Date, t);
    std::string_view args = t;
    // TIMESTAMP is DateTime's other name, TIMESTAMP(P) DateTime64's.
    if (strings::ascii_iequals(t, "DateTime") || strings::ascii_iequals(t, "TIMESTAMP") ||
        (!strings::ascii_iequals(t.substr(0, 10), "DateTime64") && unwrap(args, "DateTime"))) {
        NamedType n = of(Family::Timestamp, t);
        n.dates = DateRange::ClickHouseDateTime;
        if (args != t) {
            n.zone = quoted(args);
            if (!n.zone) return of(Family::Other, t);
        }
        return n;
    }
    args = t;
    if ((!t.starts_with("DateTime64") || !unwrap(args, "DateTime64")) &&
        !unwrap(args, "TIMESTAMP")) {
        return std::nullopt;
    }
    const auto comma = args.find(',');
    auto p = small_int(args.substr(0, comma), false);
    if (!p || *p > 9) return of(Family::Other, t);
    NamedType n = of(Family::Timestamp, t);
    n.precision = *p;
    if (*p == 9) n.dates = DateRange::ClickHouseDateTime64Nanos;
    if (comma != std::string_view::npos) {
        n.zone = quoted(args.substr(comma + 1));
        if (!n.zone) return of(Family::Other, t);
    }
    return n;
}

constexpr int kNumericIntegerDigits = 29, kNumericMaxScale = 9;
constexpr int kBignumericIntegerDigits = 38, kBignumericMaxScale = 38;

// How many decimal digits every value of an integer type may need.
int integer_digits(int bits, bool is_signed) {
    switch (bits) {
        case 8:
            return 3;
        case 16:
            return 5;
        case 32:
            return 10;
        case 64:
            return is_signed ? 19 : 20;
        default:
            return 39;
    }
}

// The source column's kind, as its reading decides it.
enum class Kind { Bool, Integer, Float, Decimal, Text, Bytes, Date, Timestamp, Other };

struct SourceKind {
    Kind kind = Kind::Other;
    int bits = 0;
    bool is_signed = true;
};

SourceKind kind_of(const ColumnType& c) {
    if (c.source_is_decimal) return {Kind::Decimal};
    using T = arrow::Type;
    switch (c.data_type.id()) {
        case T::Boolean:
            return {Kind::Bool};
        case T::Int8:
            return {Kind::Integer, 8, true};
        case T::Int16:
            return {Kind::Integer, 16, true};
        case T::Int32:
            return {Kind::Integer, 32, true};
        case T::Int64:
            return {Kind::Integer, 64, true};
        case T::UInt8:
            return {Kind::Integer, 8, false};
        case T::UInt16:
            return {Kind::Integer, 16, false};
        case T::UInt32:
            return {Kind::Integer, 32, false};
        case T::UInt64:
            return {Kind::Integer, 64, false};
        case T::Float32:
            return {Kind::Float, 32};
        case T::Float64:
            return {Kind::Float, 64};
        case T::Utf8:
            return {Kind::Text};
        case T::Binary:
            return {Kind::Bytes};
        case T::Date32:
            return {Kind::Date};
        case T::Timestamp:
            return {Kind::Timestamp};
        default:
            return {Kind::Other};
    }
}

Reading as_read(const ColumnType& source, DateRange dates = DateRange::Destination) {
    return Reading{source.data_type, dates};
}

Verdict integer_reading(const ColumnType& source, const SourceKind& k, const NamedType& n,
                        bool is_bigquery) {
    switch (n.family) {
        case Family::Integer:
            if (n.is_signed ? (n.bits > k.bits || (n.bits == k.bits && k.is_signed))
                            : (!k.is_signed && n.bits >= k.bits)) {
                return as_read(source);
            }
            // BigQuery's INT64 is an unsigned 64-bit source's own column there: both writers
            // check each value and fail the run on one past 2^63 - 1, naming it.
            if (is_bigquery && !k.is_signed && k.bits == 64) return as_read(source);
            if (!n.is_signed && k.is_signed) return "an unsigned integer holds no negative value";
            return "a narrower integer would wrap the values it cannot hold";
        case Family::Float: {
            const int exact_bits = n.bits == 64 ? 53 : 24;
            if (k.bits < exact_bits) return as_read(source);
            return fmt::format("a {}-bit float holds integers exactly only up to 2^{}", n.bits,
                               exact_bits);
        }
        case Family::Decimal: {
            const int whole = n.bigquery_bignumeric && n.precision == 0
                                  ? kBignumericIntegerDigits
                                  : n.precision - std::max(n.scale, 0);
            if (whole >= integer_digits(k.bits, k.is_signed)) return as_read(source);
            return fmt::format(
                "it holds {} integer digits, and the source's integers have up to "
                "{}",
                whole, integer_digits(k.bits, k.is_signed));
        }
        case Family::Text:
            // Their digits: ClickHouse writes them itself, a BigQuery writer sends them as text.
            return as_read(source);
        case Family::Bool:
            // A TINYINT (a MySQL source's alone) is MySQL's boolean: read as one, its values
            // other than 0 and 1 flattened to true and counted, as tinyint1_as_bool reads it.
            if (!is_bigquery && k.bits == 8) return Reading{DataType::boolean()};
            return "only a TINYINT is read as a boolean";
        default:
            return "an integer is read only as an integer, a float, a decimal or a text";
    }
}

Verdict float_reading(const ColumnType& source, const SourceKind& k, const NamedType& n) {
    if (n.family == Family::Float) {
        if (n.bits >= k.bits) return as_read(source);
        return "a 32-bit float would round the source's doubles once more";
    }
    // Its shortest text: ClickHouse writes it, and so do both BigQuery writers.
    if (n.family == Family::Text) return as_read(source);
    return "a float is read only as a float of its width or wider, or as a text";
}

// A decimal as its text, held to `form`.
Reading as_text(decimal::TextForm form) {
    return Reading{DataType::utf8(), DateRange::Destination, {}, form};
}

Verdict decimal_reading(const NamedType& n, bool is_bigquery) {
    const std::string_view kInexact = "name a Decimal(P, S) (or Float64 for the nearest double)";
    const std::string_view kInexactBq =
        "name NUMERIC, BIGNUMERIC or STRING (or FLOAT for the "
        "nearest double)";
    switch (n.family) {
        case Family::Decimal: {
            // BIGNUMERIC holds more than a Decimal128: every value it holds is read as its text.
            if (n.bigquery_bignumeric && n.precision == 0) return as_text(decimal::kBignumericText);
            if (n.bigquery_bignumeric && n.precision > 38) {
                return as_text({static_cast<std::int16_t>(n.scale),
                                static_cast<std::int16_t>(n.precision - n.scale), false});
            }
            if (n.precision > 38) {
                return fmt::format(
                    "a precision above 38 is not read (the values are read as "
                    "Decimal128, which holds 38 digits): {}",
                    kInexact);
            }
            if (n.precision < 1 || n.scale < 0 || n.scale > n.precision) {
                return "its scale must be from 0 to its precision";
            }
            return Reading{DataType::decimal128(n.precision, n.scale)};
        }
        case Family::Float:
            if (n.bits == 64) return Reading{DataType::float64()};
            return fmt::format(
                "a 32-bit float would round each value's nearest double once "
                "more: {}",
                is_bigquery ? kInexactBq : kInexact);
        case Family::Text:
            // Every digit the source has, as its text.
            if (is_bigquery) return as_text(decimal::kEveryDigit);
            return std::string(kInexact);
        default:
            return std::string(is_bigquery ? kInexactBq : kInexact);
    }
}

// A source column of UUIDs, read as their text (PostgreSQL's uuid).
bool holds_uuids(const ColumnType& source) {
    return source.data_type.id() == arrow::Type::Utf8 && source.clickhouse_type == "UUID";
}

// ClickHouse's FixedString(N) holds a text or bytes of at most N bytes, padding a shorter one with
// zero bytes: a longer value is not held, value by value.
Reading fixed_bytes(const ColumnType& source, const NamedType& n) {
    Reading r = as_read(source);
    r.fit.max_bytes = static_cast<std::uint32_t>(n.bits);
    return r;
}

Verdict text_reading(const ColumnType& source, const NamedType& n, bool is_bigquery) {
    // BigQuery parses a JSON or TIME text itself and refuses one it cannot read.
    if (n.family == Family::Text || n.family == Family::Json || n.family == Family::TimeOfDay) {
        return as_read(source);
    }
    if (n.family == Family::Bytes) return "a text is sent to BYTES as its bytes only as STRING";
    if (!is_bigquery && n.family == Family::Uuid) {
        // A uuid source's own texts are UUIDs (its own type took them); another's are checked.
        Reading r = as_read(source);
        r.fit.uuid = true;
        return r;
    }
    if (!is_bigquery && n.family == Family::FixedString) {
        if (!holds_uuids(source)) return fixed_bytes(source, n);
        if (n.bits == 16) return Reading{DataType::binary()};  // the UUID's own 16 bytes
        if (n.bits >= 36) return as_read(source);              // its text, 36 bytes
        return "a UUID is its 16 bytes (FixedString(16)) or its text of 36";
    }
    return "a text is read only as a text (a value that does not parse as the named type would "
           "become NULL or another value)";
}

Verdict bytes_reading(const ColumnType& source, const NamedType& n, bool is_bigquery) {
    if (n.family == Family::Bytes || (!is_bigquery && n.family == Family::Text)) {
        return as_read(source);
    }
    if (!is_bigquery && n.family == Family::FixedString) return fixed_bytes(source, n);
    return "bytes are read only as bytes";
}

Verdict date_reading(const ColumnType& source, const NamedType& n) {
    if (n.family == Family::Date) return as_read(source, n.dates);
    // ClickHouse writes a date's own text, YYYY-MM-DD, and so do both BigQuery writers.
    if (n.family == Family::Text) return as_read(source);
    if (n.family == Family::Timestamp) {
        return "a date is no instant: which zone's midnight it would be is not known";
    }
    return "a date is read only as a date";
}

Verdict timestamp_reading(const ColumnType& source, const NamedType& n, bool is_bigquery) {
    if (n.family == Family::Date) return "a date would drop the time of day";
    // Both BigQuery writers send the ISO text of every microsecond: a wall clock as it is, an
    // instant in UTC.
    if (is_bigquery && n.family == Family::Text) return as_read(source);
    if (n.family != Family::Timestamp) return "a time stamp is read only as a time stamp";
    if (is_bigquery) {
        // TIMESTAMP takes a wall clock as UTC, DATETIME an instant as its UTC wall clock.
        return Reading{n.naive ? DataType::timestamp_us() : DataType::timestamp_us("UTC")};
    }
    const auto& zone = source.data_type.timezone();
    Reading r{zone ? DataType::timestamp_us(*zone) : DataType::timestamp_us(), n.dates};
    // DateTime holds seconds, DateTime64(P) 10^-P seconds: a finer instant is floored to them.
    for (int p = n.precision; p < 6; ++p) r.fit.micros_step *= 10;
    if (zone) return r;
    // The zone names how the column shows its instants: a naive source's wall clock is the
    // instant at which the column's zone shows it, the server's zone for a column without one.
    if (!n.zone) {
        r.fit.server_zone = true;
    } else if (known_zone(*n.zone)) {
        r.fit.zone = *n.zone;
    } else {
        return fmt::format(
            "its time zone '{}' is none the engine knows, so the source's wall clocks cannot be "
            "placed in it",
            *n.zone);
    }
    return r;
}

}  // namespace

NamedType clickhouse_type(std::string_view text) {
    std::string_view t = strings::trim(text);
    bool nullable = false, low_cardinality = false;
    for (bool more = true; more;) {
        more = false;
        if (unwrap(t, "Nullable")) more = nullable = true;
        if (unwrap(t, "LowCardinality")) more = low_cardinality = true;
    }
    NamedType n = [&] {
        if (auto s = clickhouse_simple(t)) return *s;
        if (auto d = clickhouse_decimal(t)) return *d;
        if (auto d = clickhouse_temporal(t)) return *d;
        std::string_view args = t;
        if (t.starts_with("FixedString") && unwrap(args, "FixedString")) {
            if (auto len = small_int(args, false); len && *len > 0) {
                NamedType f = of(Family::FixedString, t);
                f.bits = *len;
                return f;
            }
        }
        return of(Family::Other, t);
    }();
    n.nullable = nullable;
    n.low_cardinality = low_cardinality;
    return n;
}

NamedType bigquery_type(std::string_view text) {
    const std::string_view t = strings::trim(text);
    const auto call = name_args(t);
    if (!call) return of(Family::Other, t);
    const std::string name = strings::ascii_upper(call->name);
    const bool numeric = name == "NUMERIC" || name == "DECIMAL";
    const bool big = name == "BIGNUMERIC" || name == "BIGDECIMAL";
    if (numeric || big) {
        NamedType n = of(Family::Decimal, t);
        n.bigquery_numeric = numeric;
        n.bigquery_bignumeric = big;
        if (!call->args) {
            if (numeric) {
                n.precision = 38;
                n.scale = kNumericMaxScale;
            }
            return n;
        }
        const auto form = precision_scale(*call->args);
        // NUMERIC(P, S): S from 0 to 9, P from max(1, S) to S + 29; BIGNUMERIC: S to 38, P to
        // S + 38.
        const int max_scale = numeric ? kNumericMaxScale : kBignumericMaxScale;
        const int whole = numeric ? kNumericIntegerDigits : kBignumericIntegerDigits;
        if (!form || form->second < 0 || form->second > max_scale ||
            form->first < std::max(1, form->second) || form->first > form->second + whole) {
            NamedType bad = of(Family::Other, t);
            bad.fault = fmt::format(
                "BigQuery's {0}(P, S) takes S from 0 to {1} and P from max(1, S) "
                "to S + {2}",
                numeric ? "NUMERIC" : "BIGNUMERIC", max_scale, whole);
            return bad;
        }
        // Up to 38 digits read as Decimal128, a wider BIGNUMERIC as its text.
        n.precision = form->first;
        n.scale = form->second;
        return n;
    }
    if (call->args) return of(Family::Other, t);
    if (name == "STRING") return of(Family::Text, t);
    if (name == "BYTES") return of(Family::Bytes, t);
    if (name == "INTEGER" || name == "INT64") return integer(t, 64, true);
    if (name == "FLOAT" || name == "FLOAT64") {
        NamedType n = of(Family::Float, t);
        n.bits = 64;
        return n;
    }
    if (name == "BOOLEAN" || name == "BOOL") return of(Family::Bool, t);
    if (name == "JSON") return of(Family::Json, t);
    if (name == "TIME") return of(Family::TimeOfDay, t);
    if (name == "DATE") return of(Family::Date, t);
    if (name == "TIMESTAMP") {
        NamedType n = of(Family::Timestamp, t);
        n.zone = "UTC";
        return n;
    }
    if (name == "DATETIME") {
        NamedType n = of(Family::Timestamp, t);
        n.naive = true;
        return n;
    }
    return of(Family::Other, t);
}

Verdict read_as(const ColumnType& source, const NamedType& named, bool is_bigquery) {
    if (!named.fault.empty()) return named.fault;
    // The type the source's own mapping gives (or the plan's, fitting it to a table that has it)
    // is read as that reads it.
    if (!is_bigquery && !source.source_is_decimal &&
        clickhouse_type(source.clickhouse_type).text == named.text) {
        Reading r = as_read(source, named.dates);
        r.fit = source.fit;
        return r;
    }
    const SourceKind k = kind_of(source);
    switch (k.kind) {
        case Kind::Bool:
            if (named.family == Family::Bool || (!is_bigquery && named.family == Family::Integer)) {
                return as_read(source);
            }
            return "a boolean is read only as a boolean";
        case Kind::Integer:
            return integer_reading(source, k, named, is_bigquery);
        case Kind::Float:
            return float_reading(source, k, named);
        case Kind::Decimal:
            return decimal_reading(named, is_bigquery);
        case Kind::Text:
            return text_reading(source, named, is_bigquery);
        case Kind::Bytes:
            return bytes_reading(source, named, is_bigquery);
        case Kind::Date:
            return date_reading(source, named);
        case Kind::Timestamp:
            return timestamp_reading(source, named, is_bigquery);
        case Kind::Other:
            break;
    }
    return "its values are read only in their own type";
}

std::string source_type_text(const ColumnType& source) {
    if (!source.source_type.empty()) return source.source_type;
    if (source.source_is_decimal) return "an exact decimal";
    return source.data_type.to_string();
}

}  // namespace brindlepot::named
