/*
 * Reads a CleverTap events export. create_export POSTs the event name and a yyyymmdd range, then
 * returns the cursor from the answer. read follows cursors with GETs; on each page, JsonPageReader
 * decodes "records" into the batcher and captures status, cursor and error, and the page's batches
 * are pushed once its checks pass. Paging stops on a "success" status, a page that adds no rows,
 * or a missing cursor. It throws when a page repeats the previous one whole or a cursor comes back
 * after another was followed. Records matching no column path are tallied and reported in one
 * warning at the end.
 */
#include "engine/source/api/clevertap.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/source/api/calendar.hpp"
#include "engine/source/api/paging.hpp"
#include "platform/log/log.hpp"
#include "platform/text/json.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace brindlepot::source::api {

// Only the "YYYY-MM-DD" form is accepted. For example, "2024-03-05" gives 2024*10000 + 3*100 + 5 =
// 20240305; a 4-digit year keeps the result at most 99991231.
std::uint32_t iso_to_yyyymmdd(std::string_view date) {
    const std::optional<std::int64_t> day = read_window_date(date, DateForms::Iso);
    if (!day) throw EtlError::internal(fmt::format("CleverTap window date '{}'", date));
    const CivilDate c = civil_from_days(*day);
    return static_cast<std::uint32_t>(c.year) * 10000 + c.month * 100 + c.day;
}

std::string create_export_body(std::string_view event_name, std::uint32_t from, std::uint32_t to) {
    // ordered_json keeps insertion order, so the keys come out as event_name, from, to.
    nlohmann::ordered_json body;
    body["event_name"] = std::string(event_name);
    body["from"] = from;
    body["to"] = to;
    // dump throws if event_name is not valid UTF-8; that exception is rethrown as an internal
    // EtlError.
    try {
        return body.dump();
    } catch (const nlohmann::json::exception& e) {
        throw EtlError::internal(fmt::format("serialize CleverTap body: {}", e.what()));
    }
}

std::string parse_create_response(std::string_view body) {
    nlohmann::json doc;
    // Depth is checked before parsing, so overly nested input is refused with kJsonTooDeep and
    // never handed to the parser.
    if (text::json_too_deep(body)) {
        throw EtlError::other(
            fmt::format("CleverTap create-export: bad JSON: {}", text::kJsonTooDeep));
    }
    try {
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        throw EtlError::other(fmt::format("CleverTap create-export: bad JSON: {}", e.what()));
    }
    // This yields none for a non-object document, an absent member or a non-string member, so a
    // numeric cursor counts as missing.
    auto member_string = [&](const char* name) -> std::optional<std::string> {
        if (!doc.is_object()) return std::nullopt;
        auto it = doc.find(name);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A missing status becomes "", which falls through to the failure throw showing an empty
    // status=.
    const std::string status = member_string("status").value_or("");
    if (status == "success") {
        if (auto cursor = member_string("cursor")) return *cursor;
        throw EtlError::other("CleverTap create-export: no cursor in success response");
    }
    throw EtlError::other(fmt::format("CleverTap create-export failed: {} (status={})",
                                      member_string("error").value_or("unknown error"), status));
}

namespace {

std::vector<http::Header> clevertap_headers(const CleverTapSourceConfig& c) {
    if (!http::valid_header_value(c.account_id)) {
        throw EtlError::config("invalid CleverTap account_id (non-header characters)");
    }
    if (!http::valid_header_value(c.passcode)) {
        throw EtlError::config("invalid CleverTap passcode (non-header characters)");
    }
    return {http::Header{"X-CleverTap-Account-Id", c.account_id, false},
            http::Header{"X-CleverTap-Passcode", c.passcode, true}};
}

}  // namespace

CleverTapSource::CleverTapSource(const CleverTapSourceConfig& config,
                                 ApiClient::Transport transport, ApiClient::Sleep sleep)
    : base_url_(config.base_url), event_name_(config.event_name), batch_size_(config.batch_size) {
    auto headers = clevertap_headers(config);
    client_.emplace(make_api_client(ApiService::CleverTap, std::move(headers),
                                    std::chrono::seconds(120), std::move(transport),
                                    std::move(sleep)));
}

std::string CleverTapSource::create_export(std::uint32_t from, std::uint32_t to,
                                           std::stop_token stop) const {
    // A batch_size of 0 sends 5000.
    const std::uint32_t n = batch_size_ == 0 ? 5000 : batch_size_;
    const std::string url = fmt::format("{}/1/events.json?batch_size={}", base_url_, n);
    const std::string body = create_export_body(event_name_, from, to);
    // The URL and body are built once, outside the lambda; the lambda only assembles the request
    // from them.
    const std::string answer = send_bytes(
        ApiService::CleverTap, *client_,
        [&] {
            http::Request r;
            r.method = "POST";
            r.url = url;
            r.body = body;
            r.header("Content-Type", "application/json");
            return r;
        },
        stop);
    return parse_create_response(answer);
}

void CleverTapSource::read(std::uint32_t from, std::uint32_t to, ApiBatcher& batcher,
                           const BatchTarget& target, std::stop_token stop) const {
    // These indexes follow the order of the capture names in the PageLayout: status 0, cursor 1,
    // error 2.
    enum { kStatus, kCursor, kError };
    JsonPageReader reader(PageLayout{"records", true, {"status", "cursor", "error"}}, batcher);
    std::string cursor = create_export(from, to, stop);
    std::vector<arrow::RecordBatch> batches;
    // The service may answer the same cursor again with new records, but a page that repeats the
    // one before it whole (cursor and records), or a cursor that comes back after another was
    // followed, means the export is not moving: it would repeat forever, and its records would be
    // stored again each time.
    std::optional<std::pair<std::size_t, std::size_t>> last_page;  // size and hash of its body
    CursorTrail trail("CleverTap", "the export");
    // Registering the first cursor lets a later page that points back to it be caught.
    trail.fresh(cursor);
    UnmatchedTally unmatched;
    // Pages are counted from 1 so that error messages and the warning name pages as a reader
    // counts them.
    for (std::uint64_t pages = 1;; ++pages) {
        // The cursor is the service's; it travels as one query value whatever it holds.
        const std::string url = fmt::format("{}/1/events.json?cursor={}", base_url_,
                                            text::percent_encode(cursor, text::kFormSafe));
        std::string body = send_get(ApiService::CleverTap, *client_, url, stop);
        // A page is identified by its body's size and hash and compared only with the page just
        // before it. The empty optional never equals a pair, so the first page always passes.
        const std::pair page(body.size(), std::hash<std::string_view>{}(body));
        if (page == last_page) {
            throw EtlError::other(fmt::format(
                "CleverTap events page: page {} repeats the page before it whole (cursor '{}', "
                "same records); the export does not advance",
                pages, text::utf8_prefix(cursor, 200)));
        }
        last_page = page;
        // Comparing the row total before and after the read tells whether this page added any
        // records.
        const std::uint64_t before = batcher.rows_total();
        std::vector<PageCapture> found;
        try {
            found = reader.read(body, batcher, batches, target.as_soon_as_complete());
        } catch (const NotARecord& e) {
            throw EtlError::other(
                fmt::format("CleverTap events page: page {}: {}", pages, e.what()));
        } catch (const JsonSyntaxError& e) {
            throw EtlError::other(fmt::format("CleverTap events page: bad JSON: {}", e.what()));
        }
        // The page number is passed with the tally so the final warning can name where the first
        // unmatched record was.
        unmatched.add(reader.unmatched(), pages);
        const PageCapture& status = found[kStatus];
        if (status.kind != PageCapture::Kind::String) {
            throw EtlError::other("CleverTap events page: missing status");
        }
        // "partial" means more pages may follow; "success" marks the last page. Any other status
        // throws, along with the error text when it is a string.
        if (status.text != "success" && status.text != "partial") {
            const PageCapture& error = found[kError];
            throw EtlError::other(
                fmt::format("CleverTap events page: unexpected status '{}' {}", status.text,
                            error.kind == PageCapture::Kind::String ? error.text : std::string()));
        }
        const bool had_records = batcher.rows_total() != before;
        const PageCapture& next = found[kCursor];
        // For example, status "partial" with added rows and a string cursor continues; status
        // "success" stops even when a cursor is present.
        const bool more =
            status.text != "success" && had_records && next.kind == PageCapture::Kind::String;
        // A page that leads back is at fault, like one that does not parse: nothing of it is sent.
        if (more && next.text != cursor && !trail.fresh(next.text)) {
            throw trail.came_back(next.text, pages);
        }
        target.push_piece(batches);
        // Clearing after each push starts the next page with no batches already handed over.
        batches.clear();
        if (!more) break;
        cursor = next.text;
    }
    // Unmatched records are reported once per export rather than once per page.
    if (unmatched.count != 0) {
        BP_LOG_WARN(log_targets::kCleverTap,
                    "CleverTap events export: {} record(s) hold none of the columns' paths and are "
                    "read as rows of NULLs; the first is record {} of page {} ({})",
                    unmatched.count, unmatched.first.first, unmatched.page,
                    unmatched.first.members);
    }
}

}  // namespace brindlepot::source::api
