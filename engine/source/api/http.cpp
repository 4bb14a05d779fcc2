#include "engine/source/api/http.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"
#include "engine/source/api/csv.hpp"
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
                         const Emitter& emit, std::stop_token stop) const {
    const std::string url = replace_all(replace_all(url_, "{from}", from), "{to}", to);
    std::optional<std::string> body;
    if (body_) body = replace_all(replace_all(*body_, "{from}", from), "{to}", to);
    const bool paged = next_cursor_path_ && cursor_param_;

    std::optional<JsonPageReader> reader;
    if (format_.kind == HttpFormat::Kind::Json) {
        PageLayout layout;
        layout.records_path = format_.records_path;
        if (paged) layout.captures.push_back(*next_cursor_path_);
        reader.emplace(std::move(layout), batcher);
    }
    // The page of `at` (none: the first page).
    auto fetch = [&](const std::optional<std::string>& at, std::stop_token st) {
        return send_bytes(
            ApiService::Http, *client_,
            [&] {
                http::Request r;
                r.method = method_;
                r.url = at ? http::append_query(url, {{*cursor_param_, *at}}) : url;
                if (body) r.body = *body;
                return r;
            },
            std::move(st));
    };
    std::vector<arrow::RecordBatch> batches;
    std::optional<std::string> cursor;
    std::string page = fetch(cursor, stop);
    if (!reader) {
        csv_bytes_to_records(page, batcher, batches, emit.as_soon_as_complete());
        emit.emit(batches);
        return;
    }
    // The next page is fetched on the blocking pool while this one is walked, once its cursor
    // is known; a page that then fails to parse abandons it. Only a GET is sent ahead: a POST
    // may do something at the server, so it waits until the page it follows has been read.
    rt::Task<std::string> next_page;  // the page at `fetching`
    std::optional<std::string> fetching;
    const JsonPageReader::CaptureSink ahead = [&](const std::vector<PageCapture>& found) {
        std::optional<std::string> next = cursor_of(found[0]);
        if (!next || next == cursor) return;
        fetching = std::move(next);
        next_page = rt::spawn_blocking(
            [&fetch, at = *fetching](std::stop_token st) { return fetch(at, std::move(st)); });
    };
    const bool look_ahead = paged && method_ == "GET" && rt::Runtime::current() != nullptr;
    while (true) {
        std::vector<PageCapture> found;
        try {
            found = reader->read(page, batcher, batches, emit.as_soon_as_complete(),
                                 look_ahead ? &ahead : nullptr);
        } catch (const JsonSyntaxError& e) {
            throw EtlError::other(fmt::format("HTTP JSON parse: {}", e.what()));
        }
        if (!paged) break;
        std::optional<std::string> next = cursor_of(found[0]);
        if (!next || next == cursor) break;
        if (fetching == next) {
            page = next_page.join(stop);
        } else {
            next_page.abort();
            page = fetch(next, stop);
        }
        fetching.reset();
        cursor = std::move(next);
    }
    emit.emit(batches);
}

}  // namespace brindlepot::source::api
