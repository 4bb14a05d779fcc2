/*
 * Builds a connection URL either from a whole `dsn` or from discrete host, port, user, password
 * and database parts, and renders the descriptor and result records as Python-style repr text. The
 * descriptor forms never print secrets: tokens, passcodes and headers appear as ***, and URLs pass
 * through the display helpers first. The result forms print counters as they are and show rates
 * and durations with a fixed number of decimals. Each function reads only its arguments, and
 * `resolve_dsn` reports failure through `error`.
 */
#include "python/module/forms.hpp"

#include <fmt/format.h>

#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "python/module/text_forms.hpp"

namespace bpy {

// --- resolve_dsn ------------------------------------------------------------------------------

std::optional<std::string> resolve_dsn(const std::string& scheme, const std::string& class_name,
                                       const OptText& dsn, const OptText& host,
                                       std::optional<uint16_t> port, const OptText& user,
                                       const OptText& password, const OptText& database,
                                       std::string& error) {
    // Both given is an error rather than letting one win silently; the message starts with the
    // class name so it points at the constructor that was called.
    if (dsn && host) {
        error = fmt::format("{}: pass either `dsn` or discrete host/port/user/... fields, not both",
                            class_name);
        return std::nullopt;
    }
    // A `dsn` is returned verbatim; it is neither parsed nor re-encoded.
    if (dsn) return *dsn;
    // Port, user, password or database without a host are not enough to build a URL.
    if (!host) {
        error = fmt::format(
            "{}: pass a `dsn`, or discrete `host` (with optional port/user/password/database)",
            class_name);
        return std::nullopt;
    }
    // User, password and database go through percent_encode with kAlphanumeric; host and port are
    // appended as given.
    const auto encode = [](const std::string& s) {
        return brindlepot::text::percent_encode(s, brindlepot::text::kAlphanumeric);
    };
    std::string url = scheme + "://";
    if (user) {
        url += encode(*user);
        if (password) url += ":" + encode(*password);
        url += "@";
    }
    url += *host;
    if (port) url += ":" + std::to_string(*port);
    url += "/";
    if (database) url += encode(*database);
    return url;
}

// --- printed forms ----------------------------------------------------------------------------

// URLs show as request errors show them: no password, query or fragment (a ClickHouse query may
// carry a password, an API's query its key). An API URL's user name may itself be its key.

std::string repr_clickhouse(const ClickHouseDesc& d) {
    return "ClickHouse(url=" + quote(brindlepot::http::display_url(d.url)) +
           ", database=" + quote(d.database) + ")";
}

std::string repr_bigquery(const BigQueryDesc& d) {
    return "BigQuery(project_id=" + quote_opt(d.project_id) +
           ", dataset_id=" + quote_opt(d.dataset_id) + ", write_method=" + quote(d.write_method) +
           ")";
}

std::string repr_s3archive(const S3ArchiveDesc& d) {
    // An absent endpoint goes to quote_opt as nullopt; a present one is first passed through
    // display_url.
    return "S3Archive(bucket=" + quote(d.bucket) + ", prefix=" + quote(d.prefix) + ", endpoint=" +
           quote_opt(d.endpoint ? OptText(brindlepot::http::display_url(*d.endpoint))
                                : std::nullopt) +
           ")";
}

std::string repr_httpapi(const HttpApiDesc& d) {
    // Headers are never printed, and columns are shown only as a count.
    return "HttpApi(url=" + quote(brindlepot::http::display_url_without_user(d.url)) +
           ", method=" + quote(d.method) + ", columns=" + std::to_string(d.columns.size()) +
           ", headers=***)";
}

std::string repr_appsflyer(const AppsFlyerDesc& d) {
    return "AppsFlyer(app_id=" + quote(d.app_id) + ", report_type=" + quote(d.report_type) +
           ", columns=" + std::to_string(d.columns.size()) + ", api_token=***)";
}

// Only the event name and the column count are shown; both credentials are masked.
std::string repr_clevertap(const CleverTapDesc& d) {
    return "CleverTap(event_name=" + quote(d.event_name) +
           ", columns=" + std::to_string(d.columns.size()) + ", account_id=***, passcode=***)";
}

// --- result forms -----------------------------------------------------------------------------

std::string format_progress(const ProgressValues& v) {
    // rows_read and bytes_written are not shown; the rate gets 0 decimals and the elapsed time
    // gets 1.
    return fmt::format("Progress(rows_written={}, rows_per_sec={}, elapsed_secs={})",
                       v.rows_written, fixed(v.rows_per_sec, 0), fixed(v.elapsed_secs, 1));
}

std::string format_staged(const StagedValues& v) {
    return fmt::format("StagedInfo(staging_table={}, database={}, dest_kind={}, rows_written={})",
                       quote(v.staging_table), quote(v.database), quote(v.dest_kind),
                       v.rows_written);
}

std::string format_result(const ResultValues& v) {
    // The duration gets 3 decimals; the watermark goes through quote_opt because it may be absent.
    return fmt::format(
        "TransferResult(rows_read={}, rows_written={}, bytes_written={}, duration_secs={}, "
        "new_watermark={})",
        v.rows_read, v.rows_written, v.bytes_written, fixed(v.duration_secs, 3),
        quote_opt(v.new_watermark));
}

}  // namespace bpy
