// The physical reference of bench/e2e_mysql_clickhouse.py: one prepared SELECT fetched row by
// row with MariaDB Connector/C into bound buffers of each column's binary type, as fast as the
// client allows, and nothing done with the values.
//
// Usage: mysql_fetch_loop HOST PORT USER DATABASE QUERY
// Prints {"rows": N, "secs": S, "cpu": C} on success (C: user + system seconds of the process).
#include <mysql.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// Writes the failing step and the client's message to stderr, then ends the process with status 1.
[[noreturn]] void die(const char* what, const char* error) {
    std::fprintf(stderr, "%s: %s\n", what, error);
    std::exit(1);
}

// Picks the bind type for each result column. Every integer kind, YEAR included, widens to
// LONGLONG so one 8-byte slot fits it. Floating and temporal types are fetched in their own binary
// form. Anything else, decimals and text among them, is fetched as string bytes.
enum_field_types buffer_type(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
            return MYSQL_TYPE_LONGLONG;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            return f.type;
        default:
            return MYSQL_TYPE_STRING;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER DATABASE QUERY\n", argv[0]);
        return 2;
    }
    MYSQL* conn = mysql_init(nullptr);
    // Forces the TCP protocol rather than a local socket connection.
    const unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(conn, argv[1], argv[3], nullptr, argv[4],
                            static_cast<unsigned>(std::atoi(argv[2])), nullptr, 0)) {
        die("connect", mysql_error(conn));
    }
    // The clock starts after the connection is made, so secs covers prepare, execute and the whole
    // fetch loop but not connecting.
    const auto t0 = std::chrono::steady_clock::now();
    MYSQL_STMT* stmt = mysql_stmt_init(conn);
    const std::string_view query = argv[5];
    if (mysql_stmt_prepare(stmt, query.data(), query.size()) || mysql_stmt_execute(stmt)) {
        die("query", mysql_stmt_error(stmt));
    }
    const unsigned n = mysql_stmt_field_count(stmt);
    const MYSQL_FIELD* fields = mariadb_stmt_fetch_fields(stmt);
    // fixed is sized to MYSQL_TIME, the largest of the fixed buffer types chosen above, and
    // aligned to 8 for the 64-bit integers and doubles. bytes holds string data. length, is_null
    // and error are written by the client on every fetch.
    struct Slot {
        alignas(8) unsigned char fixed[sizeof(MYSQL_TIME)];
        std::vector<char> bytes;
        unsigned long length = 0;
        my_bool is_null = 0, error = 0;
    };
    std::vector<Slot> slots(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned i = 0; i < n; ++i) {
        MYSQL_BIND& b = binds[i];
        b = MYSQL_BIND{};
        b.buffer_type = buffer_type(fields[i]);
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        b.length = &slots[i].length;
        b.is_null = &slots[i].is_null;
        b.error = &slots[i].error;
        // String columns start with 256 bytes; a longer value sets its error flag and is handled
        // by the truncation branch below.
        if (b.buffer_type == MYSQL_TYPE_STRING) {
            slots[i].bytes.resize(256);
            b.buffer = slots[i].bytes.data();
            b.buffer_length = 256;
        } else {
            b.buffer = slots[i].fixed;
            b.buffer_length = sizeof slots[i].fixed;
        }
    }
    if (mysql_stmt_bind_result(stmt, binds.data())) die("bind", mysql_stmt_error(stmt));
    unsigned long long rows = 0;
    for (;;) {
        const int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) die("fetch", mysql_stmt_error(stmt));
        // On truncation each column whose error flag is set has its full length in length. Its
        // buffer is grown to that size and the column is fetched again from offset 0.
        if (rc == MYSQL_DATA_TRUNCATED) {
            for (unsigned i = 0; i < n; ++i) {
                if (!slots[i].error) continue;
                // resize can move the storage, so the buffer pointer is taken again right after
                // it.
                slots[i].bytes.resize(slots[i].length);
                binds[i].buffer = slots[i].bytes.data();
                binds[i].buffer_length = slots[i].length;
                if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0)) {
                    die("fetch column", mysql_stmt_error(stmt));
                }
            }
            // Rebinding makes later fetches use the grown buffers, so a column truncates again
            // only when it exceeds its largest value so far. The return value is not checked.
            mysql_stmt_bind_result(stmt, binds.data());
        }
        // Rows that needed a re-read are counted like any other row.
        ++rows;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    mysql_stmt_close(stmt);
    mysql_close(conn);
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    // Seconds and microseconds are added separately for user and system time, then combined; for
    // example, 1 s + 400,000 µs user and 0 s + 700,000 µs system gives 2.1.
    const double cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                       double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    std::printf("{\"rows\": %llu, \"secs\": %.6f, \"cpu\": %.6f}\n", rows, secs, cpu);
    return 0;
}
