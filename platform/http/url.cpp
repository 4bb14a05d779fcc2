/*
 * Parses and rewrites URL strings by plain byte scanning: it builds form bodies and query strings,
 * strips passwords, queries and fragments from URLs before they are shown, and reduces a URL to
 * the origin string that can be compared as text. find_authority locates the scheme and the
 * authority span, and mask_url, display_url and origin_of all read from it.
 * display_url_without_user works on display_url's output rather than on the raw URL. Only
 * url_problem hands the text to libcurl's URL parser, and the status helpers at the end are a
 * fixed table.
 */
#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <memory>

#include "platform/text/text.hpp"

namespace brindlepot::http {
namespace {

// Lower-cases ASCII only; bytes outside A-Z, including UTF-8 bytes of a host, pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Positions within a URL string found by find_authority; begin and end delimit the user-info, host
// and port.
struct Authority {
    std::size_t scheme_end = std::string_view::npos;  // index of "://"
    std::size_t begin = 0;                            // first byte of the authority
    std::size_t end = 0;                              // one past its last byte
};

std::optional<Authority> find_authority(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (std::size_t i = 0; i < sep; ++i) {
        char c = url[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
    }
    Authority a;
    a.scheme_end = sep;
    a.begin = sep + 3;
    a.end = url.find_first_of("/?#", a.begin);
    if (a.end == std::string_view::npos) a.end = url.size();
    return a;
}

}  // namespace

// Each pair gives name=value even when both are empty, so an empty first pair still gets a
// separator after it; no pairs give an empty string.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += text::percent_encode(name, text::kFormSafe);
        out.push_back('=');
        out += text::percent_encode(value, text::kFormSafe);
    }
    return out;
}

std::string append_query(std::string_view url,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto hash = url.find('#');
    std::string_view base = url.substr(0, hash);
    std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
    std::string out(base);
    if (!pairs.empty()) {
        auto q = base.find('?');
        if (q == std::string_view::npos) {
            out.push_back('?');
        } else if (q + 1 < base.size() && base.back() != '&') {
            out.push_back('&');
        }
        out += form_encode(pairs);
    }
    out.append(fragment);
    return out;
}

namespace {

// The URL with the password of a `user:password@` authority replaced by "***"; display_url
// decides when the authority can be trusted to hold all of it.
std::string mask_url(std::string_view url) {
    auto a = find_authority(url);
    if (!a) return std::string(url);
    std::string_view auth = url.substr(a->begin, a->end - a->begin);
    auto at = auth.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string_view userinfo = auth.substr(0, at);
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, a->begin));
    out.append(userinfo.substr(0, colon + 1));
    out.append("***");
    out.append(url.substr(a->begin + at));
    return out;
}

}  // namespace

std::string display_url(std::string_view url) {
    const auto a = find_authority(url);
    const std::size_t start = a ? a->begin : 0;
    const auto at = url.rfind('@');
    const auto query = url.find_first_of("?#", start);
    if (at == std::string_view::npos) return std::string(url.substr(0, query));
    // An '@' past a '?' or '#' belongs to a query or fragment, or ends a password holding a raw
    // '?' or '#': what follows it may be a key, what precedes the '?' a piece of the password.
    if (query != std::string_view::npos && at > query) {
        return std::string(url.substr(0, start)) + "***";
    }
    // The '@' lies within the authority, so the authority holds the whole user-info and mask_url
    // can keep the user name.
    if (a && at < a->end) return mask_url(url.substr(0, query));
    // No valid scheme, or an '@' in the path (a password with a raw '/' puts it there): nothing
    // before it is shown.
    return std::string(url.substr(0, start)) + "***@" +
           std::string(
               url.substr(at + 1, query == std::string_view::npos ? query : query - at - 1));
}

// Searches from just past the first "://", or from the start when there is none; unlike
// find_authority, it does not check that the scheme is valid.
bool may_carry_credentials(std::string_view url) {
    const auto sep = url.find("://");
    return url.find('@', sep == std::string_view::npos ? 0 : sep + 3) != std::string_view::npos;
}

std::string display_url_without_user(std::string_view url) {
    std::string shown = display_url(url);
    const auto sep = shown.find("://");
    const std::size_t start = sep == std::string::npos ? 0 : sep + 3;
    // The last '@': a user name may hold a raw one of its own.
    const auto at = shown.rfind('@');
    if (at != std::string::npos && at >= start && at < shown.find('/', start)) {
        shown.erase(start, at + 1 - start);
    }
    return shown;
}

std::optional<std::string> url_problem(std::string_view url) {
    // The unique_ptr frees the CURLU handle on every return path.
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), &curl_url_cleanup);
    if (!u) return std::string("out of memory");
    // curl_url_set takes a NUL-terminated string, which a string_view need not be.
    const std::string text(url);
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
        return std::string(curl_url_strerror(rc));
    }
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
        return std::string("no URL scheme");
    }
    std::string s(scheme);
    curl_free(scheme);
    if (s != "http" && s != "https") return "unsupported URL scheme '" + s + "'";
    return std::nullopt;
}

std::string origin_of(std::string_view url) {
    auto a = find_authority(url);
    if (!a) return {};
    std::string scheme;
    for (char c : url.substr(0, a->scheme_end)) scheme.push_back(lower(c));
    std::string_view auth = url.substr(a->begin, a->end - a->begin);
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) auth.remove_prefix(at + 1);
    std::string host;
    std::string port;
    // Bracketed IPv6 literals hold colons of their own.
    std::size_t port_sep = std::string_view::npos;
    if (!auth.empty() && auth.front() == '[') {
        auto close = auth.find(']');
        if (close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':') {
            port_sep = close + 1;
        }
    } else {
        port_sep = auth.rfind(':');
    }
    if (port_sep != std::string_view::npos) {
        port = std::string(auth.substr(port_sep + 1));
        auth = auth.substr(0, port_sep);
    }
    for (char c : auth) host.push_back(lower(c));
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    std::string out = scheme + "://" + host;
    if (!port.empty()) out += ":" + port;
    return out;
}

// Codes without a case here, such as 306 or 599, give none.
std::optional<std::string_view> reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return std::nullopt;
    }
}

// Example: 404 gives "404 Not Found", 599 gives "599 <unknown status code>".
std::string status_text(int status) {
    auto phrase = reason_phrase(status);
    return std::to_string(status) + " " +
           (phrase ? std::string(*phrase) : std::string("<unknown status code>"));
}

}  // namespace brindlepot::http
