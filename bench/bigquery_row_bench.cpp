// bench-deps: bp_sink_bigquery
// Storage Write row encoding: values encoded per second, single-threaded, on the shared mixed
// batch (fixed-width columns with nulls; with a Boolean and a string column), against the
// fixed-width columns without the decimal (whose text form costs most).
//
//   build/bench/bigquery_row_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/mixed_batch.hpp"
#include "engine/sink/bigquery/row_proto.hpp"

namespace {

using namespace brindlepot;

constexpr int64_t kRows = 200'000;

arrow::RecordBatch pick(const arrow::RecordBatch& b, std::vector<size_t> cols) {
    std::vector<arrow::Field> fields;
    std::vector<arrow::Array> arrays;
    for (size_t c : cols) {
        fields.push_back(b.schema()->field(c));
        arrays.push_back(b.column(c));
    }
    return arrow::RecordBatch::make(arrow::make_schema(fields), arrays);
}

void encode(benchmark::State& state, const arrow::RecordBatch& batch) {
    const auto fields = sink::bigquery::resolve_fields(batch.schema()->fields());
    std::vector<std::string> rows(5000);
    int64_t values = 0;
    for (auto _ : state) {
        const sink::bigquery::RowEncoder encoder(batch, fields);
        for (int64_t start = 0; start < batch.num_rows(); start += 5000) {
            for (int64_t r = start; r < start + 5000; ++r) {
                std::string& out = rows[static_cast<size_t>(r - start)];
                out.clear();
                encoder.encode(r, out);
            }
            benchmark::DoNotOptimize(rows.data());
        }
        values += batch.num_rows() * static_cast<int64_t>(batch.num_columns());
    }
    state.counters["values/s"] =
        benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}

void BM_FixedWidthNoDecimal(benchmark::State& state) {
    static const auto batch = pick(bench::make_mixed_batch(kRows, true), {0, 1, 2, 3, 4, 6});
    encode(state, batch);
}
BENCHMARK(BM_FixedWidthNoDecimal)->Unit(benchmark::kMillisecond);

void BM_MixedWithStringsAndDecimal(benchmark::State& state) {
    static const auto batch = bench::make_mixed_batch(kRows, true);
    encode(state, batch);
}
BENCHMARK(BM_MixedWithStringsAndDecimal)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
