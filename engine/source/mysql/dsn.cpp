#include "engine/source/mysql/dsn.hpp"

#include <fmt/format.h>

#include <charconv>

#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::source::mysql {
namespace {

[[noreturn]] void invalid(std::string_view why) {
    throw EtlError::config(fmt::format("invalid MySQL DSN: {}", why));
}

// `what` names the component in the error, never its text.
std::string percent_decode(std::string_view s, std::string_view what) {
    auto out = text::percent_decode(s);
    if (!out) invalid(fmt::format("invalid percent-encoding in the {}", what));
    // The client takes these as C strings: a NUL would silently cut them short.
    if (out->find('\0') != std::string::npos) invalid(fmt::format("NUL byte in the {}", what));
    return std::move(*out);
}

DsnTls parse_ssl_mode(std::string_view raw) {
    // The value is decoded and then lowercased, so "REQUIRED" and "Verify_CA" both match; an empty
    // value, as in a bare "ssl-mode" or "ssl-mode=", matches none and fails.
    const std::string v = strings::ascii_lower(percent_decode(raw, "ssl-mode parameter"));
    if (v == "disabled") return DsnTls::Disabled;
    if (v == "required" || v == "verify_ca" || v == "verify_identity") return DsnTls::Required;
    invalid("ssl-mode must be one of disabled, required, verify_ca, verify_identity");
}

void parse_params(std::string_view query, MySqlDsn& out) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // With no '&' left, this pair is the last one. Empty pairs from "&&" or a trailing '&' are
        // skipped, and a repeated ssl-mode simply overwrites the earlier one.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string key = percent_decode(pair.substr(0, eq), "parameter name");
        // A pair without '=' gets an empty value.
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (key == "ssl-mode") {
            out.tls = parse_ssl_mode(value);
        } else {
            invalid(fmt::format("unknown URL parameter '{}' (supported: ssl-mode)", key));
        }
    }
}

}  // namespace

MySqlDsn parse_mysql_dsn(std::string_view dsn) {
    constexpr std::string_view kScheme = "mysql://";
    if (dsn.size() < kScheme.size() ||
        !strings::ascii_iequals(dsn.substr(0, kScheme.size()), kScheme)) {
        invalid("expected a URL that starts with mysql://");
    }
    std::string_view rest = dsn.substr(kScheme.size());
    MySqlDsn out;

    // For "u:p@h/db", rest is "u:p@h/db" and the authority ends at index 5, giving "u:p@h".
    const auto authority_end = rest.find_first_of("/?");
    // The host never holds an '@': one after the authority's end means a user name or password
    // with an unencoded '/' or '?', which read as it stands names a wrong host or port.
    if (authority_end != std::string_view::npos &&
        rest.find('@', authority_end) != std::string_view::npos) {
        invalid(
            "an '@' follows a '/' or '?': reserved characters in the user name or password must "
            "be percent-encoded ('/' as %2F, '?' as %3F, '@' as %40), as must an '@' in the "
            "database name");
    }
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // The password may hold '@' (when not encoded); the host never does.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The split is at the first ':', so a password may hold ':' but a user name cannot. "u:@h"
        // sets an empty password rather than leaving it unset, while an empty user name stays
        // unset.
        const auto colon = userinfo.find(':');
        std::string user = percent_decode(userinfo.substr(0, colon), "user name");
        if (!user.empty()) out.user = std::move(user);
        if (colon != std::string_view::npos) {
            out.password = percent_decode(userinfo.substr(colon + 1), "password");
        }
    }

    std::string_view host = authority;
    std::optional<std::string_view> port;
    // "[::1]:3307" gives host "::1" and port "3307". Without brackets, the first ':' splits host
    // from port, so a bare IPv6 literal would fail as a port.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) invalid("unterminated IPv6 address in the host");
        host = authority.substr(1, close - 1);
        const std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail.front() != ':') invalid("unexpected text after the IPv6 address");
            port = tail.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    out.host = percent_decode(host, "host");
    if (out.host.empty()) invalid("missing host");
    // An empty port, "0", "70000", "80x" and "+80" are all rejected, since from_chars takes no
    // sign and must consume every character. With no port, the default of 3306 stays.
    if (port) {
        unsigned value = 0;
        const auto* end = port->data() + port->size();
        const auto [ptr, ec] = std::from_chars(port->data(), end, value);
        if (port->empty() || ec != std::errc() || ptr != end || value == 0 || value > 65535) {
            invalid("the port must be a number from 1 to 65535");
        }
        out.port = static_cast<std::uint16_t>(value);
    }

    if (!rest.empty() && rest.front() == '/') {
        const auto q = rest.find('?');
        // The path starts at index 1, so its length is q - 1. For "/db?ssl-mode=required", q is 3
        // and the path is "db"; a bare "/" leaves the database unset.
        const std::string_view path = rest.substr(1, q == std::string_view::npos ? q : q - 1);
        if (path.find('/') != std::string_view::npos) invalid("unexpected '/' after the database");
        std::string db = percent_decode(path, "database name");
        if (!db.empty()) out.database = std::move(db);
        rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
    }
    // Here rest is either empty or starts with '?', because the database block consumed everything
    // up to it; dropping that '?' leaves the parameter list.
    if (!rest.empty()) parse_params(rest.substr(1), out);
    return out;
}

}  // namespace brindlepot::source::mysql
