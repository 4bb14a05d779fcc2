#include "engine/source/api/columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "engine/bigquery/types.hpp"
#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/source/api/calendar.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source {

namespace api {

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

std::optional<std::int64_t> read_window_date(std::string_view text, DateForms forms) {
    // Digit positions and the separator between year, month and day, if any.
    const auto digits_at = [&](std::initializer_list<std::size_t> at) {
        for (std::size_t i : at)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    const auto number = [&](std::size_t from, std::size_t n) {
        unsigned v = 0;
        for (std::size_t i = from; i < from + n; ++i) v = v * 10 + unsigned(text[i] - '0');
        return v;
    };
    unsigned y = 0, m = 0, d = 0;
    if (text.size() == 10 && digits_at({0, 1, 2, 3, 5, 6, 8, 9}) && text[4] == text[7] &&
        (text[4] == '-' || (text[4] == '/' && forms == DateForms::CleverTap))) {
        y = number(0, 4), m = number(5, 2), d = number(8, 2);
    } else if (text.size() == 8 && forms == DateForms::CleverTap &&
               digits_at({0, 1, 2, 3, 4, 5, 6, 7})) {
        y = number(0, 4), m = number(4, 2), d = number(6, 2);
    } else {
        return std::nullopt;
    }
    if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
    return days_from_civil(y, m, d);
}

std::string_view date_forms_text(DateForms forms) {
    return forms == DateForms::CleverTap ? "YYYY-MM-DD, YYYY/MM/DD or YYYYMMDD" : "YYYY-MM-DD";
}

}  // namespace api

void seed_api_type_overrides(TransferConfig& config, const std::vector<ApiColumn>& declared) {
    for (const auto& c : declared) {
        const auto type = types::bigquery::parse_bq_type_name(c.name, c.type_name);
        // The user's entry by either name is the one used: a seeded one beside it would be an
        // entry by both names, which warns of an entry the user never wrote.
        const auto renamed = config.rename.find(c.name);
        if (config.type_overrides.contains(c.name) ||
            (renamed != config.rename.end() && config.type_overrides.contains(renamed->second)))
            continue;
        config.type_overrides.emplace(c.name, std::string(types::bigquery::field_type_name(type)));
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
        col->source_type = "declared " + col->source_type;
        // A NUMERIC is read as NUMERIC holds it (9 decimals), whatever it lands in: exactly where
        // its type is named (a BigQuery destination names it), else that value's nearest double.
        out.push_back(std::move(*col));
    }
    return out;
}

namespace {

struct WindowSettings {
    const std::optional<std::string>* from_date;
    const std::optional<std::string>* to_date;
    std::uint32_t lookback_days;
    api::DateForms forms;
};

WindowSettings window_settings(const SourceConfig& source) {
    if (const auto* s = source.get_if<SourceConfig::AppsFlyer>()) {
        return {&s->from_date, &s->to_date, s->lookback_days, api::DateForms::Iso};
    }
    if (const auto* s = source.get_if<SourceConfig::CleverTap>()) {
        return {&s->from_date, &s->to_date, s->lookback_days, api::DateForms::CleverTap};
    }
    if (const auto* s = source.get_if<SourceConfig::HttpApi>()) {
        return {&s->from_date, &s->to_date, s->lookback_days, api::DateForms::Iso};
    }
    throw EtlError::internal("derive_api_window reached with a non-API source");
}

// The day an option names. Compared as texts, another spelling of a date orders wrongly (the
// window shrinks, or a watermark no later window reaches is stored), so it is refused.
std::int64_t option_day(fmt::format_string<const std::string&, std::string_view> refusal,
                        const std::string& text, api::DateForms forms) {
    if (const auto day = api::read_window_date(text, forms)) return *day;
    throw EtlError::config(fmt::format(refusal, text, api::date_forms_text(forms)));
}

// The window [start, to], whose end is the watermark to store. A start after the end (a seed
// after to_date) reads the end alone.
ApiWindow window_from(std::int64_t start, std::int64_t to) {
    return ApiWindow{api::format_ymd(std::min(start, to)), api::format_ymd(to),
                     api::format_ymd(to)};
}

}  // namespace

ApiWindow derive_api_window(const TransferConfig& config, const SourceConfig& source,
                            std::optional<std::string> stored, std::optional<std::string> today) {
    const WindowSettings w = window_settings(source);
    // Every date given is read before the mode decides which it uses.
    const bool has_from = w.from_date->has_value();
    const std::int64_t from =
        has_from
            ? option_day("from_date '{}' is not a calendar date written {}", **w.from_date, w.forms)
            : 0;
    std::int64_t to = api::today_utc();
    if (today) {
        to =
            option_day("today '{}' is not a calendar date written {}", *today, api::DateForms::Iso);
    }
    if (*w.to_date) {
        to = option_day("to_date '{}' is not a calendar date written {}", **w.to_date, w.forms);
    }
    const bool has_seed = config.seed_watermark.is_value();
    const std::int64_t seed =
        has_seed ? option_day("seed_watermark '{}' is not a calendar date written {}",
                              config.seed_watermark.value, w.forms)
                 : 0;
    if (config.mode == SyncMode::Full) {
        if (!has_from) {
            throw EtlError::config(
                "API full-refresh needs a from_date (window start, \"YYYY-MM-DD\")");
        }
        // Sent as given, a start after the end included.
        return ApiWindow{api::format_ymd(from), api::format_ymd(to), std::nullopt};
    }
    if (has_from && from > to) {
        throw EtlError::config(fmt::format(
            "from_date '{}' is after {}: the window of an incremental or append run cannot end "
            "before it starts",
            **w.from_date,
            *w.to_date ? fmt::format("to_date '{}'", **w.to_date)
                       : fmt::format("today ({}, UTC), the window's end when to_date is not set",
                                     api::format_ymd(to))));
    }
    // The start of a run that goes on from no stored day.
    const auto first_start = [&]() -> std::int64_t {
        if (has_seed) return seed;
        if (config.seed_watermark.is_skip_to_max()) return to;
        if (has_from) return from;
        throw EtlError::config(
            "first incremental/append API run needs a start date: set from_date, "
            "seed_watermark=, or skip_to_max=True");
    };
    if (!stored) return window_from(first_start(), to);
    const std::optional<std::int64_t> read = api::read_window_date(*stored, w.forms);
    if (!read) {
        if (config.seed_watermark.is_unset()) {
            throw EtlError::config(fmt::format(
                "the watermark '{}' stored in '{}' for this transfer is not a calendar date "
                "written {}; pass seed_watermark=\"YYYY-MM-DD\" to start from that day instead",
                *stored, config.state_table_name, api::date_forms_text(w.forms)));
        }
        const std::int64_t start = first_start();
        BP_LOG_WARN(log_targets::kSync,
                    "the watermark '{}' stored in '{}' for this transfer is not a calendar date "
                    "written {}; this run starts on {} instead, as {} asks",
                    *stored, config.state_table_name, api::date_forms_text(w.forms),
                    api::format_ymd(start), has_seed ? "seed_watermark" : "skip_to_max");
        return window_from(start, to);
    }
    const std::int64_t stored_day = *read;
    // A window that ends before the stored day would read days again and move the watermark back,
    // so that the next run reads them once more (and append inserts them each time).
    if (to < stored_day) {
        return ApiWindow{api::format_ymd(stored_day), api::format_ymd(to), std::nullopt, true};
    }
    if (w.lookback_days == 0) return window_from(stored_day, to);
    const std::int64_t back = stored_day - static_cast<std::int64_t>(w.lookback_days);
    if (w.lookback_days > 2147483647u || back < api::kFirstWindowDay) {
        throw EtlError::config(
            fmt::format("lookback of {} days underflows from '{}'", w.lookback_days, *stored));
    }
    // from_date keeps the lookback from reaching before it, but never starts the window after the
    // stored day: the days between would never be read.
    return window_from(std::min(has_from ? std::max(back, from) : back, stored_day), to);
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
