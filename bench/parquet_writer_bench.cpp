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

#include "platform/arrow/arrow.hpp"
#include "platform/parquet/writer.hpp"

namespace {

using namespace brindlepot;
using namespace brindlepot::arrow;

constexpr int64_t kRows = 1'000'000;

const RecordBatch& mixed_batch() {
    static const RecordBatch batch = [] {
        std::vector<Field> fields = {{"id", DataType::int64(), false, {}},
                                     {"qty", DataType::int32(), true, {}},
                                     {"price", DataType::float64(), true, {}},
                                     {"at", DataType::timestamp_us("UTC"), true, {}},
                                     {"day", DataType::date32(), true, {}},
                                     {"amount", DataType::decimal128(18, 4), true, {}},
                                     {"flag", DataType::boolean(), true, {}},
                                     {"name", DataType::utf8(), true, {}}};
        Int64Builder id;
        Int32Builder qty;
        Float64Builder price;
        TimestampBuilder at(DataType::timestamp_us("UTC"));
        Date32Builder day;
        Decimal128Builder amount(DataType::decimal128(18, 4));
        BooleanBuilder flag;
        StringBuilder name;
        for (int64_t i = 0; i < kRows; ++i) {
            id.append(i);
            i % 10 == 0 ? qty.append_null() : qty.append(static_cast<int32_t>(i % 1000));
            price.append(static_cast<double>(i) * 0.25);
            at.append(1'700'000'000'000'000 + i * 1'000'003);
            day.append(static_cast<int32_t>(19000 + i % 365));
            amount.append(static_cast<int128>(i) * 10'000 - 5'000'000);
            flag.append(i % 3 == 0);
            name.append("customer-" + std::to_string(i % 100'000));
        }
        return RecordBatch::make(make_schema(fields),
                                 {id.finish(), qty.finish(), price.finish(), at.finish(),
                                  day.finish(), amount.finish(), flag.finish(), name.finish()});
    }();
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
