// bench-deps: bp_parquet bp_arrow
// Parquet writer throughput per codec on a 1M-row mixed batch, beside the Arrow IPC stream writer
// on the same batch.
//
//   build/bench/parquet_writer_bench --benchmark_counters_tabular=true
//
// MB/s are over the batch's column bytes (identical for every variant); out_MB is the file or
// stream size.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/mixed_batch.hpp"
#include "platform/arrow/arrow.hpp"
#include "platform/parquet/writer.hpp"

namespace {

using namespace brindlepot;
using namespace brindlepot::arrow;

constexpr int64_t kRows = 1'000'000;

const RecordBatch& mixed_batch() {
    static const RecordBatch batch = bench::make_mixed_batch(kRows, true);
    return batch;
}

// Both writers copy their output into memory, as an upload buffer would. The buffer is
// allocated and touched once, so page faults of a growing buffer are not what is measured.
std::string& out_buffer() {
    static std::string buf = [] {
        std::string b(128 << 20, '\0');
        b.clear();
        return b;
    }();
    buf.clear();
    return buf;
}

struct MemoryOutput : parquet::OutputStream {
    std::string& bytes = out_buffer();
    void write(const uint8_t* d, size_t n) override {
        bytes.append(reinterpret_cast<const char*>(d), n);
    }
};

struct MemorySink : ipc::OutputSink {
    std::string& bytes = out_buffer();
    void write(const uint8_t* d, size_t n) override {
        bytes.append(reinterpret_cast<const char*>(d), n);
    }
};

void report(benchmark::State& state, size_t out_bytes) {
    const RecordBatch& b = mixed_batch();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.memory_size()));
    state.counters["out_MB"] = static_cast<double>(out_bytes) / 1e6;
}

void BM_ParquetWriter(benchmark::State& state, parquet::Codec codec) {
    const RecordBatch& b = mixed_batch();
    size_t out = 0;
    for (auto _ : state) {
        MemoryOutput sink;
        parquet::WriterOptions opt;
        opt.codec = codec;
        parquet::FileWriter w(sink, b.schema(), opt);
        w.write(b);
        w.close();
        out = sink.bytes.size();
    }
    report(state, out);
}

void BM_IpcStreamWriter(benchmark::State& state) {
    const RecordBatch& b = mixed_batch();
    size_t out = 0;
    for (auto _ : state) {
        MemorySink sink;
        ipc::StreamWriter w(sink, b.schema());
        w.write(b);
        w.close();
        out = sink.bytes.size();
    }
    report(state, out);
}

BENCHMARK_CAPTURE(BM_ParquetWriter, uncompressed, parquet::Codec::Uncompressed)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParquetWriter, snappy, parquet::Codec::Snappy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParquetWriter, zstd_level1, parquet::Codec::Zstd)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcStreamWriter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
