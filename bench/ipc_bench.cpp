// bench-deps: bp_arrow
// Arrow IPC stream writer throughput against a plain memcpy of the same column buffers.
//
//   build/bench/ipc_bench --benchmark_counters_tabular=true
//
// Bytes per iteration are the column bytes (the same for every variant), so the MB/s figures
// compare directly; the writer also emits metadata and padding, which is counted as overhead.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/mixed_batch.hpp"
#include "platform/arrow/arrow.hpp"

namespace {

using namespace brindlepot::arrow;

constexpr int64_t kRows = 1'000'000;

const RecordBatch& batch(bool mixed) {
    static const RecordBatch fixed = brindlepot::bench::make_mixed_batch(kRows, false);
    static const RecordBatch with_strings = brindlepot::bench::make_mixed_batch(kRows, true);
    return mixed ? with_strings : fixed;
}

int64_t column_bytes(const RecordBatch& b) {
    int64_t n = 0;
    for (const auto& c : b.columns())
        for (const auto& buf : c.buffers()) n += buf.size();
    return n;
}

// Copies into a preallocated destination, as a consumer's buffer would receive the bytes.
class FlatSink : public ipc::OutputSink {
  public:
    explicit FlatSink(size_t capacity) : buf_(capacity) {}
    void write(const uint8_t* data, size_t size) override {
        std::memcpy(buf_.data() + used_, data, size);
        used_ += size;
    }
    void reset() { used_ = 0; }
    size_t used() const { return used_; }

  private:
    std::vector<uint8_t> buf_;
    size_t used_ = 0;
};

void BM_Memcpy(benchmark::State& state) {
    const RecordBatch& b = batch(state.range(0) != 0);
    std::vector<uint8_t> dst(static_cast<size_t>(column_bytes(b)));
    for (auto _ : state) {
        size_t at = 0;
        for (const auto& c : b.columns())
            for (const auto& buf : c.buffers()) {
                std::memcpy(dst.data() + at, buf.data(), static_cast<size_t>(buf.size()));
                at += static_cast<size_t>(buf.size());
            }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * column_bytes(b));
}

void BM_StreamWriter(benchmark::State& state) {
    const RecordBatch& b = batch(state.range(0) != 0);
    FlatSink sink(static_cast<size_t>(column_bytes(b)) + (1 << 20));
    for (auto _ : state) {
        sink.reset();
        ipc::StreamWriter w(sink, b.schema());
        w.write(b);
        w.close();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * column_bytes(b));
    state.counters["stream_bytes"] = static_cast<double>(sink.used());
}

// The pull encoder feeding 256 KiB reads, as an HTTP body callback would consume it.
void BM_StreamEncoder256K(benchmark::State& state) {
    const RecordBatch& b = batch(state.range(0) != 0);
    std::vector<uint8_t> chunk(256 * 1024);
    for (auto _ : state) {
        ipc::StreamEncoder enc(b.schema(), {b});
        while (size_t n = enc.read(chunk.data(), chunk.size())) benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * column_bytes(b));
}

// Builder throughput, the decoders' hot path: append 1M int64 values with 10% nulls.
void BM_Int64Builder(benchmark::State& state) {
    Int64Builder b;
    for (auto _ : state) {
        for (int64_t i = 0; i < kRows; ++i) i % 10 == 0 ? b.append_null() : b.append(i);
        benchmark::DoNotOptimize(b.finish());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Arg: rows per batch (100k is the readers' default batch size).
void BM_StringBuilder(benchmark::State& state) {
    StringBuilder b;
    const char text[] = "customer-123456";
    const int64_t rows = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < rows; ++i) b.append(text, 9 + static_cast<size_t>(i % 7));
        benchmark::DoNotOptimize(b.finish());
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

// Arg 0: fixed-width columns only; 1: plus a Boolean and a Utf8 column.
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamWriter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamEncoder256K)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Int64Builder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringBuilder)->Arg(100'000)->Arg(kRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
