#include "engine/source/api/http.hpp"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <mutex>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/strings.hpp"
#include "engine/source/api/csv.hpp"
#include "engine/source/api/lanes.hpp"
#include "engine/source/api/paging.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot::source::api {
namespace {

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos;
         pos += with.size()) {
        text.replace(pos, what.size(), with);
    }
    return text;
}

std::vector<http::Header> caller_headers(const StringMap& headers) {
    std::vector<http::Header> out;
    for (const auto& [name, value] : headers) {
        if (!http::valid_header_name(name)) {
            throw EtlError::config(fmt::format("invalid HTTP header name '{}'", name));
        }
        if (!http::valid_header_value(value)) {
            throw EtlError::config(fmt::format("invalid value for HTTP header '{}'", name));
        }
        std::string lower = strings::ascii_lower(name);
        std::erase_if(out, [&](const http::Header& h) { return h.name == lower; });
        out.push_back(http::Header{std::move(lower), value, true});
    }
    return out;
}

}  // namespace

std::optional<std::string> cursor_of(const PageCapture& found) {
    if (found.kind == PageCapture::Kind::Number) return found.text;
    if (found.kind == PageCapture::Kind::String && !found.text.empty()) return found.text;
    return std::nullopt;
}

namespace {

// The page at a cursor (none: the first page).
using PageFetch = std::function<std::string(const std::optional<std::string>&, std::stop_token)>;

// Bodies of pages already read, for the pages still to come to arrive in: a page written into
// fresh memory faults in every page of it, which costs more here than reading the page does.
class SpareBodies {
  public:
    std::string take() {
        std::lock_guard lock(m_);
        if (spare_.empty()) return {};
        std::string s = std::move(spare_.back());
        spare_.pop_back();
        return s;
    }
    void give(std::string body) {
        std::lock_guard lock(m_);
        if (spare_.size() < kDecodeLanes + 2) spare_.push_back(std::move(body));
    }

  private:
    std::mutex m_;
    std::vector<std::string> spare_;
};

// Where the pages of one read keep their records, and what the read says of it.
struct RecordsAt {
    const std::optional<std::string>& path;  // none or empty: the answer itself
    std::string_view request;                // the method and the shown URL
    bool warned = false;
    UnmatchedTally unmatched{};

    // `page`: the page's place in the read (1: the first).
    EtlError parse_error(const JsonSyntaxError& e, std::uint64_t page) const {
        std::string where = fmt::format("page {} of {}", page, request);
        if (e.offset) where += fmt::format(", byte offset {}", *e.offset);
        if (!e.path.empty()) where += fmt::format(", in {}", e.path);
        if (const auto* r = dynamic_cast<const NotARecord*>(&e)) {
            return EtlError::other(fmt::format(
                "HTTP JSON records: record {} {} is {}, not a JSON object ({})", r->position,
                path && !path->empty() ? fmt::format("at records_path '{}'", *path)
                                       : std::string("of the answer itself (no records_path)"),
                r->kind, where));
        }
        return EtlError::other(fmt::format("HTTP JSON parse: {} ({})", e.what(), where));
    }

    // A page without the records path reads as no records, as a null there does. But it is
    // mostly an error answer sent with a success status, or a misspelt path, which would pass
    // for an empty window: a full run would replace the table with nothing, an incremental one
    // store the window as read. Said once per read: every page after it would say the same.
    void page_read(const JsonPageReader& reader, std::uint64_t page) {
        unmatched.add(reader.unmatched(), page);
        const std::optional<std::string>& missing = reader.records_missing();
        if (!missing || warned) return;
        warned = true;
        BP_LOG_WARN(log_targets::kHttpApi,
                    "records_path '{}' is not in the answer of {} (page {}; {}); read as 0 records",
                    path.value_or(""), request, page, *missing);
    }

    // Records that hold none of the columns' paths land as rows of NULLs: an error answer read as
    // a record when records_path is left out, or a path that names nothing. Said once, at the end
    // of the read.
    void read_done() const {
        if (unmatched.count == 0) return;
        BP_LOG_WARN(log_targets::kHttpApi,
                    "{} record(s) of {} hold none of the columns' paths and are read as rows of "
                    "NULLs; the first is record {} {} on page {} ({})",
                    unmatched.count, request, unmatched.first.first,
                    path && !path->empty() ? fmt::format("at records_path '{}'", *path)
                                           : std::string("of the answer itself (records_path is "
                                                         "not set)"),
                    unmatched.page, unmatched.first.members);
    }
};

// A GET-paged JSON read from its first page on: each page's cursor is found by a pass that checks
// the page but builds no rows, the next page is fetched while up to kDecodeLanes pages decode side
// by side, and the pages are handed over in order, so rows, counts, the first fault and the
// requests sent are those of a page-by-page read: no cursor of a page that does not parse is
// asked for. A page that hands back its own cursor ends the read.
void read_pages_ahead(std::string page, const PageLayout& layout, const PageFetch& fetch,
                      SpareBodies& spares, ApiBatcher& batcher, const BatchTarget& target,
                      RecordsAt& records, std::stop_token stop) {
    std::vector<arrow::RecordBatch> batches;
    struct Lane : LaneOutput {
        Lane(const ApiBatcher& shape, const PageLayout& layout)
            : LaneOutput(shape), reader(layout, shape) {}
        JsonPageReader reader;
        std::optional<std::string> next;  // the cursor the page's full walk found
    };
    DecodeLanes<Lane> lanes(kDecodeLanes, [&] { return Lane(batcher, layout); });
    JsonPageReader quick(layout, batcher);
    // Per page in flight: the cursor its quick pass found and the read followed (none: the read
    // waited for the full walk instead).
    std::deque<std::optional<std::optional<std::string>>> promised;
    std::uint64_t finished = 0;  // pages finish in the order they were read
    const auto finish_one = [&]() -> Lane& {
        Lane* lane = nullptr;
        try {
            lane = &lanes.finish(stop);
        } catch (const JsonSyntaxError& e) {
            throw records.parse_error(e, finished + 1);
        }
        ++finished;
        records.page_read(lane->reader, finished);
        if (promised.front() && lane->next != *promised.front()) {
            throw EtlError::internal("HTTP paging: a page's cursor changed between passes");
        }
        promised.pop_front();
        lane->hand_over(batcher, batches);
        if (target.early) target.push_piece(batches);
        return *lane;
    };
    std::optional<std::string> cursor;  // the cursor `page` was fetched with
    CursorTrail trail("HTTP", "the endpoint");
    while (true) {
        // The next page is on its way while this one waits for a lane.
        const std::optional<std::vector<PageCapture>> ahead = quick.look_ahead(page);
        std::optional<std::string> next;
        rt::Task<std::string> next_page;
        bool circle = false;
        if (ahead) {
            next = cursor_of((*ahead)[0]);
            if (next && next != cursor) {
                circle = !trail.fresh(*next);
                if (!circle) {
                    next_page = rt::spawn_blocking([&fetch, at = *next](std::stop_token st) {
                        return fetch(at, std::move(st));
                    });
                }
            }
        }
        lanes.make_room(finish_one);
        lanes.start([page = std::move(page), &spares](Lane& lane) mutable {
            std::vector<PageCapture> found = lane.reader.read(page, lane.batcher, lane.batches);
            spares.give(std::move(page));
            lane.close_piece();
            lane.next = cursor_of(found[0]);
        });
        if (ahead) {
            promised.emplace_back(next);
        } else {
            promised.emplace_back(std::nullopt);
            while (!lanes.empty()) next = finish_one().next;
            circle = next && next != cursor && !trail.fresh(*next);
        }
        if (!next || next == cursor) break;
        if (circle) {
            // A fault in a page read before comes first.
            while (!lanes.empty()) finish_one();
            throw trail.came_back(*next, trail.followed() + 1);
        }
        try {
            page = next_page.valid() ? next_page.join(stop) : fetch(*next, stop);
        } catch (const rt::Cancelled&) {
            throw;
        } catch (...) {
            // A fault in a page read before this one comes first.
            while (!lanes.empty()) finish_one();
            throw;
        }
        cursor = std::move(next);
    }
    target.last_stretch();
    while (!lanes.empty()) finish_one();
    records.read_done();
    target.push_piece(batches);
}

}  // namespace

HttpApiSource::HttpApiSource(const HttpApiSourceConfig& config, ApiClient::Transport transport,
                             ApiClient::Sleep sleep)
    : url_(config.url),
      method_(strings::ascii_upper(config.method)),
      body_(config.body),
      format_(config.format),
      next_cursor_path_(config.next_cursor_path),
      cursor_param_(config.cursor_param) {
    auto headers = caller_headers(config.headers);
    if (method_ != "GET" && method_ != "POST") {
        throw EtlError::config(
            fmt::format("unsupported HTTP method '{}' (expected GET or POST)", method_));
    }
    client_.emplace(make_api_client(ApiService::Http, std::move(headers), std::chrono::seconds(300),
                                    std::move(transport), std::move(sleep)));
}

void HttpApiSource::read(const std::string& from, const std::string& to, ApiBatcher& batcher,
                         const BatchTarget& target, std::stop_token stop) const {
    const std::string url = replace_all(replace_all(url_, "{from}", from), "{to}", to);
    std::optional<std::string> body;
    if (body_) body = replace_all(replace_all(*body_, "{from}", from), "{to}", to);
    const bool paged = next_cursor_path_ && cursor_param_;
    // Pages differ only in their query, which is not shown (it may hold a key): their number tells.
    const std::string request = fmt::format("{} {}", method_, http::display_url(url));
    RecordsAt records{format_.records_path, request};

    SpareBodies spares;
    const PageFetch fetch = [&](const std::optional<std::string>& at, std::stop_token st) {
        std::string spare = spares.take();
        return send_bytes(
            ApiService::Http, *client_,
            [&] {
                http::Request r;
                r.method = method_;
                r.url = at ? http::append_query(url, {{*cursor_param_, *at}}) : url;
                if (body) r.body = *body;
                r.recycle = &spare;
                r.answer_limit = kReportPage;
                return r;
            },
            std::move(st));
    };
    std::vector<arrow::RecordBatch> batches;
    std::string page = fetch(std::nullopt, stop);
    if (format_.kind == HttpFormat::Kind::Csv) {
        csv_bytes_to_records(kHttpCsv, page, batcher, batches, &target);
        target.push_piece(batches);
        return;
    }
    PageLayout layout;
    layout.records_path = format_.records_path;
    if (paged) layout.captures.push_back(*next_cursor_path_);
    // Only a GET is sent ahead: a POST may do something at the server, so it waits until the page
    // it follows has been read. Without that, pages are read one by one into `batcher` itself.
    if (!paged || method_ != "GET" || rt::Runtime::current() == nullptr) {
        JsonPageReader reader(std::move(layout), batcher);
        std::optional<std::string> cursor;
        CursorTrail trail("HTTP", "the endpoint");
        for (std::uint64_t pages = 1;; ++pages) {
            std::vector<PageCapture> found;
            try {
                found = reader.read(page, batcher, batches, target.as_soon_as_complete());
            } catch (const JsonSyntaxError& e) {
                throw records.parse_error(e, pages);
            }
            records.page_read(reader, pages);
            if (!paged) break;
            std::optional<std::string> next = cursor_of(found[0]);
            if (!next || next == cursor) break;
            if (!trail.fresh(*next)) throw trail.came_back(*next, trail.followed() + 1);
            spares.give(std::move(page));
            page = fetch(next, stop);
            cursor = std::move(next);
        }
        records.read_done();
        target.push_piece(batches);
        return;
    }

    read_pages_ahead(std::move(page), layout, fetch, spares, batcher, target, records, stop);
}

}  // namespace brindlepot::source::api
