// ClickHouse insert throughput: the body encoder alone (Arrow IPC, plain / zstd / gzip) beside
// whole inserts into the Node stand-in in discard mode (it decompresses and decodes each body,
// then drops it).
// Throughput is reported as bytes of Arrow IPC stream per second, so that the compressed runs
// compare with the plain ones on the same rows. Needs `npm ci` in tests/services.
// bench-deps: bp_sink_clickhouse bp_http bp_arrow bp_log bp_text bp_runtime
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/sink/clickhouse/insert_body.hpp"
#include "engine/sink/clickhouse/sink.hpp"
#include "platform/arrow/builder.hpp"
#include "tests/cpp/engine/sink/clickhouse/standin.hpp"

using namespace brindlepot;

namespace {

// 16 batches of 65536 rows make 1,048,576 rows per insert.
constexpr int64_t kRowsPerBatch = 65536;
constexpr int kBatches = 16;  // ~1M rows per insert

// The schema and batches are shared by every run; ipc_bytes is the size of their uncompressed IPC
// stream, the common base for every throughput figure.
struct Data {
    arrow::SchemaPtr schema;
    std::vector<arrow::RecordBatch> batches;
    uint64_t ipc_bytes = 0;
};

const Data& data() {
    static const Data d = [] {
        Data out;
        // id and ts are non-nullable, while amount and name are nullable; ts holds microseconds in
        // UTC.
        out.schema = arrow::make_schema({
            arrow::Field{"id", arrow::DataType::int64(), false, {}},
            arrow::Field{"amount", arrow::DataType::float64(), true, {}},
            arrow::Field{"name", arrow::DataType::utf8(), true, {}},
            arrow::Field{"ts", arrow::DataType::timestamp_us("UTC"), false, {}},
        });
        int64_t id = 0;
        for (int b = 0; b < kBatches; ++b) {
            arrow::Int64Builder ids;
            arrow::Float64Builder amounts;
            arrow::StringBuilder names;
            arrow::TimestampBuilder ts(arrow::DataType::timestamp_us("UTC"));
            for (int64_t i = 0; i < kRowsPerBatch; ++i, ++id) {
                ids.append(id);
                // Every 17th id, including id 0, gets a null amount, so the validity bitmap has
                // real work.
                if (id % 17 == 0) {
                    amounts.append_null();
                } else {
                    // For example, id 123456 gives 23456 / 100 = 234.56.
                    amounts.append(static_cast<double>(id % 100000) / 100.0);
                }
                // 5000 distinct names repeat across the rows.
                names.append("customer-" + std::to_string(id % 5000));
                // Timestamps rise by 1000 microseconds, one millisecond, per row.
                ts.append(1700000000000000 + id * 1000);
            }
            out.batches.push_back(arrow::RecordBatch::make(
                out.schema, {ids.finish(), amounts.finish(), names.finish(), ts.finish()}));
        }
        // Measured on the uncompressed stream so that the plain, zstd and gzip runs report bytes
        // per second on the same basis.
        out.ipc_bytes = arrow::ipc::StreamEncoder(out.schema, out.batches).total_size();
        return out;
    }();
    return d;
}

void encode_only(benchmark::State& state, InsertCompression compression) {
    const Data& d = data();
    std::vector<char> buf(256 * 1024);
    uint64_t out = 0;
    for (auto _ : state) {
        sink::clickhouse::InsertBody body(d.schema, d.batches, compression);
        // Drains the body in 256 KiB reads until read returns zero; bytes_out then gives its size
        // on the wire after compression, reported as body_bytes.
        while (body.read(buf.data(), buf.size()) > 0) {
        }
        out = body.bytes_out();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.ipc_bytes));
    state.counters["body_bytes"] = static_cast<double>(out);
}

void insert_discard(benchmark::State& state, InsertCompression compression) {
    // Built once, on the first call, and shared by every insert_discard capture.
    static testing_ch::StandIn server(true);
    const Data& d = data();
    ClickHouseConfig c;
    c.url = server.url();
    c.database = "bench";
    c.user = testing_ch::kUser;
    c.password = testing_ch::kPassword;
    c.compression = compression;
    sink::clickhouse::ClickHouseSink sink(c);
    uint64_t sent = 0;
    for (auto _ : state) {
        // The return value, the body bytes sent, becomes the body_bytes counter.
        sent = sink.insert_batches("events", d.schema, d.batches);
        benchmark::DoNotOptimize(sent);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.ipc_bytes));
    state.counters["body_bytes"] = static_cast<double>(sent);
}

}  // namespace

BENCHMARK_CAPTURE(encode_only, plain, InsertCompression::None)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_only, zstd, InsertCompression::Zstd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_only, gzip, InsertCompression::Gzip)->Unit(benchmark::kMillisecond);
// The work runs partly in the server process and on the socket, so wall time is used instead of
// this thread's CPU time.
BENCHMARK_CAPTURE(insert_discard, plain, InsertCompression::None)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(insert_discard, zstd, InsertCompression::Zstd)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(insert_discard, gzip, InsertCompression::Gzip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
