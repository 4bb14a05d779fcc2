/*
 * Sorts the client library's error numbers into categories, formats errors for display, and
 * decides which failures a retry may clear. from_client checks the numeric range first and then
 * specific client codes; mysql_etl_error combines the display text and the retry flag into an
 * EtlError.
 */
#include "engine/source/mysql/error.hpp"

#include <errmsg.h>
#include <mysqld_error.h>

namespace brindlepot::source::mysql {

MySqlError MySqlError::server(unsigned code, std::string message) {
    return MySqlError{MySqlErrorCategory::Server, code, std::move(message)};
}

MySqlError MySqlError::from_client(unsigned code, std::string message) {
    MySqlErrorCategory category;
    // The client library numbers its own errors 2000-2999 (MySQL client codes) and 5000-5999
    // (MariaDB Connector/C additions); every other number is the server's (1000-1999, and the
    // newer ranges from 3000 on).
    const bool client_code = (code >= 2000 && code <= 2999) || (code >= 5000 && code <= 5999);
    if (!client_code) {
        category = MySqlErrorCategory::Server;
    } else {
        // Network failures count as Io, a failed TLS setup as Tls, and a server that has gone away
        // as ConnectionClosed. Every other client code is a Driver error.
        switch (code) {
            case CR_SOCKET_CREATE_ERROR:
            case CR_CONNECTION_ERROR:
            case CR_CONN_HOST_ERROR:
            case CR_IPSOCK_ERROR:
            case CR_UNKNOWN_HOST:
            case CR_TCP_CONNECTION:
            case CR_SERVER_HANDSHAKE_ERR:
            case CR_SERVER_LOST:
            case CR_SERVER_LOST_EXTENDED:
            case CR_ERR_NET_READ:
            case CR_ERR_NET_WRITE:
                category = MySqlErrorCategory::Io;
                break;
            case CR_SSL_CONNECTION_ERROR:
                category = MySqlErrorCategory::Tls;
                break;
            case CR_SERVER_GONE_ERROR:
                category = MySqlErrorCategory::ConnectionClosed;
                break;
            default:
                category = MySqlErrorCategory::Driver;
        }
    }
    return MySqlError{category, code, std::move(message)};
}

std::string MySqlError::display() const {
    if (category == MySqlErrorCategory::Server) {
        // Only server errors carry their number: code 1234 gives "ERROR 1234: " followed by the
        // message.
        return "ERROR " + std::to_string(code) + ": " + message;
    }
    return message;
}

// Failures of the link itself are transient. Among server errors only a lock wait timeout or a
// deadlock is transient, since rerunning the statement can succeed; driver errors never are.
bool MySqlError::transient() const {
    switch (category) {
        case MySqlErrorCategory::Io:
        case MySqlErrorCategory::Tls:
        case MySqlErrorCategory::ConnectionClosed:
            return true;
        case MySqlErrorCategory::Server:
            return code == ER_LOCK_WAIT_TIMEOUT || code == ER_LOCK_DEADLOCK;
        case MySqlErrorCategory::Driver:
            return false;
    }
    // Reached only for a category value outside the enumerators.
    return false;
}

EtlError mysql_etl_error(const MySqlError& err) {
    return EtlError::mysql(err.display(), err.transient());
}

}  // namespace brindlepot::source::mysql
