/*
 * Runs one statement that should open COPY OUT on a libpq connection and hands its row data out in
 * pieces. The constructor sends the query and reads the first result. If that result is not
 * COPY_OUT, it drains the remaining results and throws. next pulls rows with PQgetCopyData in
 * async mode and waits for input when no row is ready. At the end of the copy, finish_stream reads
 * the final statuses. done_ records that the server owes nothing more, so the destructor asks for
 * cancellation only when the stream is dropped before its end.
 */
#include "engine/source/postgres/copy_stream.hpp"

#include "engine/source/postgres/errors.hpp"

namespace brindlepot::source::postgres {

CopyStream::CopyStream(PgConn& conn, const std::string& sql, std::stop_token stop)
    : conn_(conn), stop_(std::move(stop)), stop_link_(conn.link_stop(stop_)) {
    if (stop_.stop_requested()) throw EtlError::cancelled();
    PGconn* c = conn_.get();
    if (!PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
        throw pg_client_error(c);
    }
    conn_.flush(stop_);
    PgResult first = conn_.next_result(stop_);
    if (!first) throw pg_client_error(c, "COPY returned no result");
    if (PQresultStatus(first.get()) == PGRES_COPY_OUT) return;
    done_ = true;
    EtlError err = PQresultStatus(first.get()) == PGRES_FATAL_ERROR
                       ? pg_result_error(first.get(), c)
                       : pg_client_text_error(
                             "unexpected message: the statement did not start COPY OUT", false);
    // All remaining results are read before throwing, so that libpq holds no pending result on
    // this connection.
    while (conn_.next_result(stop_)) {
    }
    throw err;
}

CopyStream::~CopyStream() {
    if (!done_ && PQstatus(conn_.get()) == CONNECTION_OK) conn_.cancel_running();
}

// After the last row: the final status tells whether the server finished cleanly.
void CopyStream::finish_stream() {
    done_ = true;
    std::optional<EtlError> failure;
    while (PgResult r = conn_.next_result(stop_)) {
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && !failure) {
            failure = pg_result_error(r.get(), conn_.get());
        }
    }
    if (failure) throw std::move(*failure);
}

bool CopyStream::next(std::string& out, std::size_t max_bytes) {
    out.clear();
    if (done_) return false;
    PGconn* c = conn_.get();
    for (;;) {
        char* row = nullptr;
        // With async set to 1, a return of 0 means no complete row has arrived yet; the call does
        // not block.
        const int n = PQgetCopyData(c, &row, 1);
        if (n > 0) {
            out.append(row, static_cast<std::size_t>(n));
            PQfreemem(row);
            // The check comes after a whole row has been appended, so a piece can exceed max_bytes
            // by up to one row.
            if (out.size() >= max_bytes) return true;
        } else if (n == 0) {
            conn_.await_input(stop_);
        } else if (n == -1) {
            finish_stream();
            // Rows gathered before the end are still returned as true; the next call sees done_
            // and returns false.
            return !out.empty();
        } else {
            // A client-side failure (a lost connection, for one); a server error, if any, is
            // among the results.
            done_ = true;
            EtlError err = conn_.connection_error();
            while (PgResult r = conn_.next_result(stop_)) {
                if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) err = pg_result_error(r.get(), c);
            }
            throw err;
        }
    }
}

}  // namespace brindlepot::source::postgres
