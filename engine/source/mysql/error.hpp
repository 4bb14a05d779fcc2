// MySQL client errors: where each came from, its display text and whether it is worth another
// attempt of the whole transfer.
#pragma once

#include <string>

#include "engine/core/error.hpp"

namespace brindlepot::source::mysql {

// A MySQL client error, classified by where it came from.
enum class MySqlErrorCategory {
    Io,                // network I/O of the client
    Tls,               // TLS handshake or record layer
    ConnectionClosed,  // the driver's error for a connection that is already closed
    Server,            // an error the server reported, with its numeric code
    Driver,            // any other error of the client library (bad DSN, protocol, ...)
};

struct MySqlError {
    MySqlErrorCategory category = MySqlErrorCategory::Driver;
    unsigned code = 0;  // server error number, or the client library's own error number
    std::string message;

    static MySqlError server(unsigned code, std::string message);
    // Classifies an error number of MariaDB Connector/C (mysql_errno): numbers outside the
    // client's own ranges (2000-2999, 5000-5999) are server errors; client numbers for lost or
    // failed connections and network reads/writes are I/O, SSL failures TLS, and "server has gone
    // away" a closed connection.
    static MySqlError from_client(unsigned code, std::string message);

    std::string display() const;
    // Lost connections, TLS failures, lock wait timeouts and deadlocks.
    bool transient() const;
};

// EtlError::MySql from the error.
EtlError mysql_etl_error(const MySqlError& err);

}  // namespace brindlepot::source::mysql
