#include "engine/source/mysql/watermark.hpp"

#include <mysql.h>

#include <fmt/format.h>

#include "engine/core/civil.hpp"
#include "engine/core/error.hpp"
#include "engine/source/mysql/quote.hpp"
#include "engine/source/watermark.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::source {
namespace {

// The first day of the DATETIME range MySQL and MariaDB document; date arithmetic below it is
// not promised (MariaDB answers NULL before year 1).
constexpr LookbackFloor kDatetimeFloor{days_from_civil(1000, 1, 1) * 86400,
                                       "1000-01-01 00:00:00, the earliest MySQL DATETIME"};

// "Y-MM-DD" (a four-digit year), optionally followed by a time of day where `time` allows, and
// after the time only a fraction of a second: the texts MySQL reads as a DATE or DATETIME whole.
bool date_form(std::string_view text, bool time) {
    const auto bound = parse_bound_time(text, true);
    if (!bound || (bound->has_time && !time)) return false;
    const std::string_view rest = bound->rest;
    if (rest.empty()) return true;
    return bound->has_time && rest.size() > 1 && rest.front() == '.' &&
           rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// MySQL turns a lookback bound it cannot compute (a text CAST cannot read, or a date moved out
// of range) into NULL, and `w > NULL` reads no row while the run still stores its new watermark:
// such a bound is refused before anything is read.
void ensure_lookback_bound(const std::string& lower, std::uint64_t lookback_seconds) {
    if (!date_form(lower, true)) {
        throw EtlError::config(fmt::format(
            "lookback_seconds needs the lower watermark bound written YYYY-MM-DD or YYYY-MM-DD "
            "HH:MM:SS[.ffffff], which MySQL can move back; {} is not (MySQL would compute no "
            "bound and read no row)",
            text::debug_quote(lower)));
    }
    ensure_lookback_above_floor(lower, parse_bound_time(lower, true)->seconds(), lookback_seconds,
                                kDatetimeFloor);
}

// [+-]digits, with a fraction (`decimals`) and an exponent (`exponent`) where allowed.
bool number_form(std::string_view text, bool decimals, bool exponent) {
    std::size_t pos = 0;
    const auto digits = [&] {
        const std::size_t from = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        return pos - from;
    };
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    std::size_t mantissa = digits();
    if (decimals && pos < text.size() && text[pos] == '.') {
        ++pos;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (exponent && pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        if (digits() == 0) return false;
    }
    return pos == text.size();
}

}  // namespace

std::optional<std::string> mysql_watermark_misfit(std::uint32_t type_code, std::string_view value) {
    enum class Form { Integer, Decimal, Float, Date, DateTime };
    struct Kind {
        enum_field_types code;
        const char* name;
        Form form;
    };
    static constexpr Kind kKinds[] = {
        {MYSQL_TYPE_TINY, "TINYINT", Form::Integer},
        {MYSQL_TYPE_SHORT, "SMALLINT", Form::Integer},
        {MYSQL_TYPE_INT24, "MEDIUMINT", Form::Integer},
        {MYSQL_TYPE_LONG, "INT", Form::Integer},
        {MYSQL_TYPE_LONGLONG, "BIGINT", Form::Integer},
        {MYSQL_TYPE_YEAR, "YEAR", Form::Integer},
        {MYSQL_TYPE_DECIMAL, "DECIMAL", Form::Decimal},
        {MYSQL_TYPE_NEWDECIMAL, "DECIMAL", Form::Decimal},
        {MYSQL_TYPE_FLOAT, "FLOAT", Form::Float},
        {MYSQL_TYPE_DOUBLE, "DOUBLE", Form::Float},
        {MYSQL_TYPE_DATE, "DATE", Form::Date},
        {MYSQL_TYPE_NEWDATE, "DATE", Form::Date},
        {MYSQL_TYPE_DATETIME, "DATETIME", Form::DateTime},
        {MYSQL_TYPE_DATETIME2, "DATETIME", Form::DateTime},
        {MYSQL_TYPE_TIMESTAMP, "TIMESTAMP", Form::DateTime},
        {MYSQL_TYPE_TIMESTAMP2, "TIMESTAMP", Form::DateTime},
    };
    for (const Kind& kind : kKinds) {
        if (static_cast<std::uint32_t>(kind.code) != type_code) continue;
        bool fits = false;
        switch (kind.form) {
            case Form::Integer:
                fits = number_form(value, false, false);
                break;
            case Form::Decimal:
                fits = number_form(value, true, false);
                break;
            case Form::Float:
                fits = number_form(value, true, true);
                break;
            case Form::Date:
                fits = date_form(value, false);
                break;
            case Form::DateTime:
                fits = date_form(value, true);
                break;
        }
        if (fits) return std::nullopt;
        return std::string(kind.name);
    }
    return std::nullopt;
}

std::optional<std::string> build_watermark_filter_mysql(
    const std::string& column, const std::optional<std::string>& source_expr,
    const std::optional<std::string>& lower, const std::optional<std::string>& upper,
    std::uint64_t lookback_seconds) {
    using mysql::quote_my_literal;
    const std::string expr = source_expr ? *source_expr : mysql::quote_my_ident(column);
    std::optional<std::string> lo;
    if (lower && lookback_seconds > 0) {
        ensure_lookback_bound(*lower, lookback_seconds);
        lo = fmt::format("(CAST({} AS DATETIME) - INTERVAL {} SECOND)", quote_my_literal(*lower),
                         lookback_seconds);
    } else if (lower) {
        lo = quote_my_literal(*lower);
    }
    std::optional<std::string> hi;
    if (upper) hi = quote_my_literal(*upper);
    return build_watermark_filter(expr, lo, hi);
}

}  // namespace brindlepot::source
