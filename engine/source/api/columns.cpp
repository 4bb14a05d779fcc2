#include "engine/source/api/columns.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <set>

#include "engine/bigquery/types.hpp"
#include "engine/core/error.hpp"
#include "engine/source/api/calendar.hpp"

namespace brindlepot::source {

namespace api {

std::string_view date_fault_text(DateFault fault) {
    switch (fault) {
        case DateFault::None:
            return "";
        case DateFault::Invalid:
            return "input contains invalid characters";
        case DateFault::TooShort:
            return "premature end of input";
        case DateFault::TooLong:
            return "trailing input";
        case DateFault::OutOfRange:
            return "input is out of range";
        case DateFault::Impossible:
            return "no possible date and time matching input";
    }
    return "";
}

namespace {

// Reads 1 to `max_digits` digits at s[pos]; false when none is there.
bool read_number(std::string_view s, std::size_t& pos, std::size_t max_digits, std::int64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
        if (out < std::numeric_limits<std::int64_t>::max() / 10) out = out * 10 + (s[pos] - '0');
        ++pos;
        ++n;
    }
    return n > 0;
}

}  // namespace

ParsedDay parse_ymd(std::string_view s) {
    std::size_t pos = 0;
    auto fail = [&](DateFault f) { return ParsedDay{0, f}; };
    auto end_or_invalid = [&] {
        return pos >= s.size() ? DateFault::TooShort : DateFault::Invalid;
    };
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        negative = s[pos] == '-';
        ++pos;
    }
    std::int64_t year = 0, month = 0, day = 0;
    if (!read_number(s, pos, 19, year)) return fail(end_or_invalid());
    if (negative) year = -year;
    if (pos >= s.size()) return fail(DateFault::TooShort);
    if (s[pos] != '-') return fail(DateFault::Invalid);
    ++pos;
    if (!read_number(s, pos, 2, month)) return fail(end_or_invalid());
    if (pos >= s.size()) return fail(DateFault::TooShort);
    if (s[pos] != '-') return fail(DateFault::Invalid);
    ++pos;
    if (!read_number(s, pos, 2, day)) return fail(end_or_invalid());
    if (pos != s.size()) return fail(DateFault::TooLong);
    if (month < 1 || month > 12 || day < 1 || day > 31) return fail(DateFault::OutOfRange);
    if (year < kMinYear || year > kMaxYear) return fail(DateFault::OutOfRange);
    if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
        return fail(DateFault::OutOfRange);
    }
    return ParsedDay{
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)),
        DateFault::None};
}

std::string format_ymd(std::int64_t days) {
    const CivilDate c = civil_from_days(days);
    if (c.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -c.year, c.month, c.day);
    if (c.year > 9999) return fmt::format("+{}-{:02}-{:02}", c.year, c.month, c.day);
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::int64_t today_utc() {
    using namespace std::chrono;
    return floor<days>(system_clock::now()).time_since_epoch().count();
}

}  // namespace api

void seed_api_type_overrides(TransferConfig& config, const std::vector<ApiColumn>& declared) {
    for (const auto& c : declared) {
        const auto type = types::bigquery::parse_bq_type_name(c.name, c.type_name);
        if (!config.type_overrides.contains(c.name)) {
            config.type_overrides.emplace(c.name,
                                          std::string(types::bigquery::field_type_name(type)));
        }
    }
}

std::vector<ColumnType> resolve_api_columns(const std::vector<ApiColumn>& declared) {
    if (declared.empty()) {
        throw EtlError::config(
            "an API source needs at least one declared column (name + BigQuery type)");
    }
    std::set<std::string_view> seen;
    std::vector<ColumnType> out;
    out.reserve(declared.size());
    for (const auto& c : declared) {
        if (!seen.insert(c.name).second) {
            throw EtlError::config(fmt::format("duplicate declared column name '{}'", c.name));
        }
        const auto type = types::bigquery::parse_bq_type_name(c.name, c.type_name);
        auto col = types::bigquery::column_type(c.name, type, true);
        if (!col) {
            throw EtlError::config(
                fmt::format("column '{}': type '{}' is not supported", c.name, c.type_name));
        }
        // A NUMERIC text is read exactly, as Decimal(38, 9).
        if (col->source_type_code == types::bigquery::kKindNumeric) {
            col->data_type = arrow::DataType::decimal128(38, 9);
        }
        out.push_back(std::move(*col));
    }
    return out;
}

namespace {

struct WindowSettings {
    const std::optional<std::string>* from_date;
    const std::optional<std::string>* to_date;
    std::uint32_t lookback_days;
};

WindowSettings window_settings(const SourceConfig& source) {
    if (const auto* s = source.get_if<SourceConfig::AppsFlyer>()) {
        return {&s->from_date, &s->to_date, s->lookback_days};
    }
    if (const auto* s = source.get_if<SourceConfig::CleverTap>()) {
        return {&s->from_date, &s->to_date, s->lookback_days};
    }
    if (const auto* s = source.get_if<SourceConfig::HttpApi>()) {
        return {&s->from_date, &s->to_date, s->lookback_days};
    }
    throw EtlError::internal("derive_api_window reached with a non-API source");
}

}  // namespace

ApiWindow derive_api_window(const TransferConfig& config, const SourceConfig& source,
                            std::optional<std::string> stored, std::optional<std::string> today) {
    const WindowSettings w = window_settings(source);
    const std::string to = *w.to_date ? **w.to_date
                           : today    ? *today
                                      : api::format_ymd(api::today_utc());
    if (config.mode == SyncMode::Full) {
        if (!*w.from_date) {
            throw EtlError::config(
                "API full-refresh needs a from_date (window start, \"YYYY-MM-DD\")");
        }
        return ApiWindow{**w.from_date, to, std::nullopt};
    }
    std::string start;
    const bool from_stored = stored.has_value();
    if (stored) {
        start = std::move(*stored);
    } else if (config.seed_watermark.is_value()) {
        start = config.seed_watermark.value;
    } else if (config.seed_watermark.is_skip_to_max()) {
        start = to;
    } else if (*w.from_date) {
        start = **w.from_date;
    } else {
        throw EtlError::config(
            "first incremental/append API run needs a start date: set from_date, "
            "seed_watermark=, or skip_to_max=True");
    }
    // Append inserts every row it reads: a window that ends before the stored day would insert
    // days again and move the watermark back, so that the next run inserts them once more.
    if (config.mode == SyncMode::Append && from_stored && to < start) {
        return ApiWindow{std::move(start), to, std::nullopt, true};
    }
    if (from_stored && w.lookback_days != 0) {
        const api::ParsedDay parsed = api::parse_ymd(start);
        if (parsed.fault != api::DateFault::None) {
            throw EtlError::config(fmt::format("invalid lookback date '{}': {}", start,
                                               api::date_fault_text(parsed.fault)));
        }
        const std::int64_t back = parsed.days - static_cast<std::int64_t>(w.lookback_days);
        if (w.lookback_days > 2147483647u || back < api::kMinDay) {
            throw EtlError::config(
                fmt::format("lookback of {} days underflows from '{}'", w.lookback_days, start));
        }
        start = api::format_ymd(back);
        if (*w.from_date && start < **w.from_date) start = **w.from_date;
    }
    if (start > to) start = to;
    return ApiWindow{std::move(start), to, to};
}

std::vector<std::string> api_record_paths(const std::vector<std::string>& select_columns,
                                          const std::vector<ApiColumn>& declared) {
    std::vector<std::string> out;
    out.reserve(select_columns.size());
    for (const auto& name : select_columns) {
        std::string path = name;
        for (const auto& c : declared) {
            if (c.name == name) {
                if (c.path) path = *c.path;
                break;
            }
        }
        out.push_back(std::move(path));
    }
    return out;
}

}  // namespace brindlepot::source
