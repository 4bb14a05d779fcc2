// The raw Storage Read rate of a table: one read session with the transfer's settings, its
// streams read one after another, batches decoded by the client and dropped. The end-to-end
// BigQuery benchmark (bench/e2e_bq_clickhouse.py) runs it beside each transfer.
//
//   build/bench/bigquery_raw_read_bench CREDENTIALS_FILE PROJECT DATASET TABLE STREAMS
//   (the endpoint overrides BRINDLEPOT_BIGQUERY_REST_URL / _STORAGE_URL come from the environment)
//   prints {"rows": N, "secs": S}
//
// bench-deps: bp_google bp_google_proto bp_arrow bp_http bp_runtime bp_text
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/google/client.hpp"

namespace gc = brindlepot::google;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s CREDENTIALS_FILE PROJECT DATASET TABLE STREAMS\n", argv[0]);
        return 2;
    }
    const std::string project = argv[2];
    auto cfg = gc::client_config(gc::parse_credentials(gc::read_credentials_file(argv[1])));
    gc::BigQueryClient client(cfg);
    const auto t0 = std::chrono::steady_clock::now();
    gc::ReadSessionRequest req;
    req.parent = "projects/" + project;
    req.table = "projects/" + project + "/datasets/" + argv[3] + "/tables/" + argv[4];
    req.max_stream_count = std::atoi(argv[5]);
    auto session = client.storage().create_read_session(req);
    long long rows = 0;
    for (const auto& name : session.streams) {
        auto stream = client.storage().read_rows(session, name);
        while (auto b = stream.next()) rows += b->num_rows();
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"rows\": %lld, \"secs\": %.6f}\n", rows, secs);
    return 0;
}
