// The MySQL connection URL: mysql://[user[:password]@]host[:port][/database][?param=value&...].
// User, password, host and database are percent-decoded. Parse errors describe the fault without
// repeating the URL, which may hold a password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlepot::source::mysql {

// What the URL asks of TLS through its "ssl-mode" parameter.
enum class DsnTls {
    Unset,     // no parameter: plain unless the source's own TLS settings ask for it
    Disabled,  // "disabled": plain
    Required,  // "required", "verify_ca", "verify_identity": TLS, always fully verified
};

struct MySqlDsn {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 3306;
    std::optional<std::string> database;
    DsnTls tls = DsnTls::Unset;

    friend bool operator==(const MySqlDsn&, const MySqlDsn&) = default;
};

// Throws EtlError::Config "invalid MySQL DSN: {}" with the fault.
MySqlDsn parse_mysql_dsn(std::string_view dsn);

}  // namespace brindlepot::source::mysql
