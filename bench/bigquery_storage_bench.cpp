// BigQuery Storage API client cost, measured as this process's CPU time (user + system, gRPC's
// threads included; the stand-in's own work is another process and not counted):
//   - read: a whole table through CreateReadSession + ReadRows from the stand-in, against our
//     IPC reader on the very same Arrow messages from memory (the stand-in hands them out);
//   - append: one AppendRows request of 5,000 pre-encoded rows, against encoding those rows.
// Rounds interleave the contenders; the table shows each one's median.
//
//   build/bench/bigquery_storage_bench [rows] [rounds] [rows per served batch]
//
// bench-deps: bp_google bp_google_proto bp_arrow bp_http bp_runtime bp_text
#include <google/protobuf/descriptor.pb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/arrow/ipc.hpp"
#include "platform/arrow/pool.hpp"
#include "platform/google/client.hpp"
#include "platform/http/http.hpp"

using namespace brindlepot;
namespace gc = brindlepot::google;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return tv(u.ru_utime) + tv(u.ru_stime);
}

// System time alone: the kernel's share (socket copies, page faults).
double sys_seconds() {
    // Measured on its own so that the table can show how much of the read cost is in the kernel.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Minor faults are page faults served without disk I/O; the benchmark uses the difference across
// each read phase.
long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Takes its argument by value, so sorting leaves the caller's vector unchanged; with an even count
// it picks the upper middle, e.g. {3, 1, 2, 4} sorts to 1, 2, 3, 4 and index 2 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts the fixture script in a directory tied to this process's id, reads the HTTP and gRPC
// ports it writes, and sends control requests over HTTP; the script's stop command runs only when
// this object started it.
struct StandIn {
    std::string dir;
    int http_port = 0, grpc_port = 0;
    http::Client http;

    // BP_BQ_STANDIN_DIR names a stand-in already running (e.g. to profile this process alone).
    StandIn() {
        const char* given = std::getenv("BP_BQ_STANDIN_DIR");
        // Owns the server unless BP_BQ_STANDIN_DIR is set and non-empty.
        own = !(given && *given);
        dir = own ? "/tmp/bp-bq-bench-" + std::to_string(getpid()) : given;
        // Throwing from the constructor means the destructor never runs, so no stop command
        // follows a failed start.
        if (own && std::system((fixture() + " start " + dir).c_str()) != 0) {
            throw std::runtime_error("stand-in did not start");
        }
        // The ports file holds the HTTP port first, then the gRPC port.
        std::ifstream(dir + "/ports") >> http_port >> grpc_port;
    }
    ~StandIn() {
        if (own) [[maybe_unused]]
            int rc = std::system((fixture() + " stop " + dir).c_str());
    }
    static std::string fixture() {
        return std::string(BP_SOURCE_DIR) + "/tests/services/bigquery/fixture.sh";
    }
    bool own = true;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(http_port); }
    // Any status other than 200 throws with the control path and the response body; the ten-minute
    // timeout covers the generation requests made through this method.
    std::string control(const std::string& method, const std::string& path, std::string body = {}) {
        http::Request req;
        req.method = method;
        req.url = url() + "/__control/" + path;
        req.body = std::move(body);
        req.timeout = std::chrono::minutes(10);
        auto resp = http.send(req);
        if (resp.status != 200) throw std::runtime_error(path + ": " + resp.body);
        return std::move(resp.body);
    }
};

// Row message of the append bench: id int64 = 1, amount double = 2, name string = 3,
// ts int64 = 4 (microseconds).
std::string descriptor() {
    ::google::protobuf::DescriptorProto d;
    // Field numbers and types must match the tags that encode_rows writes, or the appended rows
    // would not decode against this schema.
    d.set_name("BenchRow");
    auto add = [&](const char* name, int n, ::google::protobuf::FieldDescriptorProto::Type t) {
        auto* f = d.add_field();
        f->set_name(name);
        f->set_number(n);
        f->set_type(t);
        f->set_label(::google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    };
    add("id", 1, ::google::protobuf::FieldDescriptorProto::TYPE_INT64);
    add("amount", 2, ::google::protobuf::FieldDescriptorProto::TYPE_DOUBLE);
    add("name", 3, ::google::protobuf::FieldDescriptorProto::TYPE_STRING);
    add("ts", 4, ::google::protobuf::FieldDescriptorProto::TYPE_INT64);
    return d.SerializeAsString();
}

// Base-128 varint, lowest seven bits first, with the high bit marking that more bytes follow: 300
// becomes 0xAC, then 0x02.
void varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The least an encoder does per row: tags, varints, a fixed64 and a string, into a fresh buffer
// per row (the row writer's shape).
std::vector<std::string> encode_rows(int64_t first, int n) {
    // Names cycle with id % 5, so the rows carry strings of several lengths.
    static const char* names[] = {"alpha", "bravo", "charlie", "delta-delta", "echo"};
    std::vector<std::string> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
        int64_t id = first + i;
        std::string r;
        // Each tag byte is the field number shifted left by three, ORed with the wire type: 0x08
        // is field 1 as a varint, 0x11 field 2 as fixed64, 0x1a field 3 as length-delimited, and
        // 0x20 field 4 as a varint.
        r.push_back('\x08');
        varint(r, static_cast<uint64_t>(id));
        r.push_back('\x11');
        double amount = id * 0.25;
        // Copies the double's eight in-memory bytes as the fixed64 payload.
        r.append(reinterpret_cast<const char*>(&amount), 8);
        std::string_view name = names[id % 5];
        r.push_back('\x1a');
        varint(r, name.size());
        r.append(name);
        r.push_back('\x20');
        varint(r, static_cast<uint64_t>(1700000000000000 + id));
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t rows = argc > 1 ? std::atoll(argv[1]) : 5'000'000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    int batch_rows = argc > 3 ? std::atoi(argv[3]) : 65536;

    // As in a transfer, which lets the buffer pool keep blocks for the next batches.
    arrow::PoolLease lease(256 << 20);
    StandIn s;
    // The endpoint overrides are set before the config and client are built, so the client's REST
    // and Storage calls go to the local server.
    setenv("BRINDLEPOT_BIGQUERY_REST_URL", (s.url() + "/bigquery/v2").c_str(), 1);
    setenv("BRINDLEPOT_BIGQUERY_STORAGE_URL",
           ("http://127.0.0.1:" + std::to_string(s.grpc_port)).c_str(), 1);
    auto cfg = gc::client_config(gc::parse_credentials(read_file(s.dir + "/service_account.json")));
    gc::BigQueryClient client(cfg);

    std::fprintf(stderr, "generating %lld rows in the stand-in...\n", static_cast<long long>(rows));
    s.control("POST", "table",
              R"({"project":"bench","dataset":"d","table":"read","generate":)" +
                  std::to_string(rows) + R"(,"rows_per_batch":)" + std::to_string(batch_rows) +
                  "}");
    // Fetches the same Arrow messages that ReadRows serves; the span below only views this string,
    // which therefore has to outlive every reader built on it.
    std::string ipc = s.control("GET", "ipc?project=bench&dataset=d&table=read");
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ipc.data()), ipc.size());

    std::vector<double> grpc_ns, grpc_sys_ns, ipc_ns, grpc_wall, grpc_faults, ipc_faults;
    // Each round runs the gRPC read and then the IPC read, so slow drift in the machine affects
    // both contenders alike.
    for (int round = 0; round < rounds; ++round) {
        long f0 = minor_faults();
        double c0 = cpu_seconds(), s0 = sys_seconds();
        auto w0 = std::chrono::steady_clock::now();
        gc::ReadSessionRequest req{
            "projects/bench", "projects/bench/datasets/d/tables/read", {}, "", 1};
        auto session = client.storage().create_read_session(req);
        int64_t got = 0;
        for (const auto& name : session.streams) {
            auto stream = client.storage().read_rows(session, name);
            while (auto b = stream.next()) got += b->num_rows();
        }
        double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        double c1 = cpu_seconds();
        // A short read would make the per-row figures meaningless, so it throws instead.
        if (got != rows) throw std::runtime_error("storage read lost rows");
        // CPU nanoseconds per row: for example, 2 s of CPU over 5,000,000 rows gives 400 ns/row.
        grpc_ns.push_back((c1 - c0) * 1e9 / rows);
        grpc_sys_ns.push_back((sys_seconds() - s0) * 1e9 / rows);
        grpc_faults.push_back(double(minor_faults() - f0));
        grpc_wall.push_back(w);

        long f2 = minor_faults();
        double c2 = cpu_seconds();
        // Reads from memory, so any gap to the gRPC figure is the transport's and the session's
        // cost.
        arrow::ipc::StreamReader reader(bytes);
        int64_t got2 = 0;
        while (auto b = reader.next()) got2 += b->num_rows();
        double c3 = cpu_seconds();
        if (got2 != rows) throw std::runtime_error("ipc read lost rows");
        ipc_ns.push_back((c3 - c2) * 1e9 / rows);
        ipc_faults.push_back(double(minor_faults() - f2));
    }

    // Appends: one stream, 5,000 rows per request at growing offsets.
    constexpr int kRows = 5000;
    constexpr int kAppends = 15;
    s.control("POST", "table",
              R"({"project":"bench","dataset":"d","table":"write","schema":{"fields":[)"
              R"({"name":"id","type":"INTEGER"},{"name":"amount","type":"FLOAT"},)"
              R"({"name":"name","type":"STRING"},{"name":"ts","type":"TIMESTAMP"}]}})");
    gc::WriterSchema schema(descriptor());
    std::string stream =
        client.storage().create_write_stream("projects/bench/datasets/d/tables/write");
    std::vector<double> encode_us, append_us;
    // Each append starts at the offset where the previous one ended: 0, 5000, 10000, up to 70000,
    // leaving the offset at 75000 for the one-row appends.
    int64_t offset = 0;
    for (int i = 0; i < kAppends; ++i) {
        double c0 = cpu_seconds();
        auto encoded = encode_rows(offset, kRows);
        double c1 = cpu_seconds();
        auto out = client.storage().append_rows(stream, schema, encoded, offset);
        double c2 = cpu_seconds();
        // The call, the stream and the first response must all be free of errors, and at least one
        // response must have come back.
        if (out.call_error || out.stream_error || out.responses.empty() || out.responses[0].error) {
            throw std::runtime_error("append failed");
        }
        offset += kRows;
        encode_us.push_back((c1 - c0) * 1e6);
        append_us.push_back((c2 - c1) * 1e6);
    }
    // The fixed cost of a call: one-row appends.
    std::vector<double> one_row_us, one_row_wall_us;
    // Continues from the offset left by the batched appends, one row at a time; alongside CPU time
    // it records wall time, which includes the round trip.
    for (int i = 0; i < kAppends; ++i) {
        auto encoded = encode_rows(offset, 1);
        double c1 = cpu_seconds();
        auto w1 = std::chrono::steady_clock::now();
        auto out = client.storage().append_rows(stream, schema, encoded, offset);
        one_row_us.push_back((cpu_seconds() - c1) * 1e6);
        one_row_wall_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w1)
                .count());
        offset += 1;
    }
    // CPU clocks tick in coarse steps at this size: time a batch of encodings as well.
    double c0 = cpu_seconds();
    // For example, 0.4 s of CPU over 200 runs gives 2000 us per run.
    for (int i = 0; i < 200; ++i) encode_rows(i * kRows, kRows);
    double encode_batch_us = (cpu_seconds() - c0) * 1e6 / 200;

    std::printf("\nBigQuery Storage client, this process's CPU (median of %d rounds)\n", rounds);
    std::printf("| what                                   | value            |\n");
    std::printf("|----------------------------------------|------------------|\n");
    // Every row is a median over the rounds; the ratio row divides the two medians rather than
    // taking a median of per-round ratios.
    std::printf("| Storage Read, %lld rows (ns/row)     | %8.1f         |\n",
                static_cast<long long>(rows), median(grpc_ns));
    std::printf("|   of which system time (ns/row)        | %8.1f         |\n",
                median(grpc_sys_ns));
    std::printf("| IPC reader, same bytes (ns/row)        | %8.1f         |\n", median(ipc_ns));
    std::printf("| ratio Storage Read / IPC reader        | %8.2fx        |\n",
                median(grpc_ns) / median(ipc_ns));
    std::printf("| Storage Read wall time (s)             | %8.2f         |\n", median(grpc_wall));
    std::printf("| page faults: Storage Read / IPC reader | %8.0f / %.0f |\n", median(grpc_faults),
                median(ipc_faults));
    std::printf("| AppendRows, 5,000 encoded rows (us)    | %8.0f         |\n", median(append_us));
    std::printf("| AppendRows, 1 encoded row (us)         | %8.0f         |\n", median(one_row_us));
    std::printf("| AppendRows, 1 encoded row, wall (us)   | %8.0f         |\n",
                median(one_row_wall_us));
    std::printf("| encoding 5,000 rows (us, per request)  | %8.0f         |\n", median(encode_us));
    std::printf("| encoding 5,000 rows (us, 200-run mean) | %8.0f         |\n", encode_batch_us);
    return 0;
}
