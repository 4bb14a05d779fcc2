// PostgreSQL binary COPY decoding: a synthetic stream of mixed columns, and numeric columns read as
// Decimal128 and as Float64, fed in 256 KiB pieces as the partition reader hands them over.
//
//   build/bench/copy_decoder_bench
//
// bench-deps: bp_source_postgres bp_core bp_arrow bp_runtime bp_log bp_text
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/source/postgres/copy_decoder.hpp"
#include "engine/source/postgres/types.hpp"
#include "platform/arrow/pool.hpp"

using namespace brindlepot;
using source::postgres::PgOid;

namespace {

void put(std::string& s, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void field(std::string& s, const std::string& value) {
    put(s, value.size(), 4);
    s += value;
}
std::string be(std::uint64_t v, int bytes) {
    std::string s;
    put(s, v, bytes);
    return s;
}

ColumnType col(const char* name, PgOid oid) {
    auto m = *source::postgres::map_oid(static_cast<std::uint32_t>(oid));
    return ColumnType{name, m.clickhouse_type,    m.data_type, static_cast<std::uint32_t>(oid),
                      true, oid == PgOid::Numeric};
}

const std::vector<ColumnType> kColumns = {
    col("id", PgOid::Int8),   col("k", PgOid::Int4),         col("ratio", PgOid::Float8),
    col("name", PgOid::Text), col("amount", PgOid::Numeric), col("flag", PgOid::Bool),
    col("day", PgOid::Date),  col("at", PgOid::Timestamptz), col("tag", PgOid::Uuid),
};

std::string make_stream(std::int64_t rows) {
    std::string s("PGCOPY\n\xff\r\n\0", 11);
    put(s, 0, 4);
    put(s, 0, 4);
    for (std::int64_t r = 0; r < rows; ++r) {
        put(s, kColumns.size(), 2);
        field(s, be(r, 8));
        if (r % 10 == 0) {
            put(s, 0xFFFFFFFFu, 4);
        } else {
            field(s, be(r % 100000, 4));
        }
        field(s, be(0x3FF4000000000000ull + r, 8));
        field(s, "name number " + std::to_string(r));
        // numeric 1234.5: two base-10000 digits, weight 0, scale 1
        field(s, be(2, 2) + be(0, 2) + be(0, 2) + be(1, 2) + be(1234, 2) + be(5000, 2));
        field(s, std::string(1, static_cast<char>(r & 1)));
        field(s, be(8000 + r % 1000, 4));
        field(s, be(757382400000000ull + r * 1000000, 8));
        field(s, std::string(16, static_cast<char>(r & 0xFF)));
    }
    put(s, 0xFFFF, 2);
    return s;
}

// Decodes the whole stream once per iteration, its dates held to `window`.
void decode_each_iteration(benchmark::State& state, const std::vector<ColumnType>& columns,
                           const std::string& stream, const DateWindow& window = kClickHouseDates) {
    constexpr std::size_t kPiece = 256 * 1024;
    // As in a transfer, finished batches' blocks are recycled for the next builders.
    arrow::PoolLease lease(std::int64_t{512} << 20);
    for (auto _ : state) {
        auto decoder = source::postgres::CopyDecoder::with_batch_bytes(columns, 100000, 0, window);
        std::size_t batches = 0;
        for (std::size_t at = 0; at < stream.size(); at += kPiece) {
            batches += decoder.feed(std::string_view(stream).substr(at, kPiece)).size();
        }
        if (decoder.finish()) ++batches;
        benchmark::DoNotOptimize(batches);
    }
}

void BM_CopyDecode(benchmark::State& state) {
    const std::string stream = make_stream(state.range(0));
    decode_each_iteration(state, kColumns, stream);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_CopyDecode)->Arg(200000)->Unit(benchmark::kMillisecond);

// Dates and time stamps alone (date, timestamp, timestamptz), held to ClickHouse's window (0) or
// BigQuery's (1); one value in 64 falls outside both.
void BM_CopyDecodeDates(benchmark::State& state) {
    const std::vector<ColumnType> columns = {col("day", PgOid::Date), col("at", PgOid::Timestamp),
                                             col("atz", PgOid::Timestamptz)};
    constexpr std::int64_t kRows = 200000;
    std::string stream("PGCOPY\n\xff\r\n\0", 11);
    put(stream, 0, 8);
    for (std::int64_t r = 0; r < kRows; ++r) {
        const bool outside = r % 64 == 63;  // year 10000
        const std::int64_t day = outside ? 2932897 - 10957 : 8000 + r % 1000;
        const std::int64_t micros = day * 86400000000 + r % 86400000000;
        put(stream, columns.size(), 2);
        field(stream, be(static_cast<std::uint64_t>(day), 4));
        field(stream, be(static_cast<std::uint64_t>(micros), 8));
        field(stream, be(static_cast<std::uint64_t>(micros), 8));
    }
    put(stream, 0xFFFF, 2);
    decode_each_iteration(state, columns, stream,
                          state.range(0) == 0 ? kClickHouseDates : kBigQueryDates);
    state.SetLabel(state.range(0) == 0 ? "ClickHouse" : "BigQuery");
    state.SetItemsProcessed(state.iterations() * kRows * static_cast<std::int64_t>(columns.size()));
}
BENCHMARK(BM_CopyDecodeDates)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// numeric values of one shape per run: the base-10000 groups, weight and sign of PostgreSQL's wire
// form.
struct NumericShape {
    const char* name;
    std::int16_t weight;
    std::uint16_t sign;
    std::vector<std::uint16_t> groups;
};
const std::vector<NumericShape> kNumericShapes = {
    {"1234.5", 0, 0x0000, {1234, 5000}},
    {"-98765.43", 1, 0x4000, {9, 8765, 4300}},
    {"3.14159265358979323846", 0, 0x0000, {3, 1415, 9265, 3589, 7932, 3846}},
    {"12345678901234567890.123456789", 4, 0x0000, {1234, 5678, 9012, 3456, 7890, 1234, 5678, 9000}},
    // Fifteen significant digits over five base-10000 digits: a money or measure column.
    {"3.51885784111966", 0, 0x0000, {3, 5188, 5784, 1119, 6600}},
};

// Four columns of `type`, every value of one shape.
void decode_numeric_shape(benchmark::State& state, const arrow::DataType& type) {
    const NumericShape& shape = kNumericShapes[static_cast<std::size_t>(state.range(0))];
    const std::vector<ColumnType> columns(
        4, ColumnType{"n", "", type, static_cast<std::uint32_t>(PgOid::Numeric), true, true});
    std::string value = be(shape.groups.size(), 2) +
                        be(static_cast<std::uint16_t>(shape.weight), 2) + be(shape.sign, 2) +
                        be(9, 2);
    for (std::uint16_t g : shape.groups) value += be(g, 2);
    constexpr std::int64_t kRows = 200000;
    std::string stream("PGCOPY\n\xff\r\n\0", 11);
    put(stream, 0, 8);
    for (std::int64_t r = 0; r < kRows; ++r) {
        put(stream, columns.size(), 2);
        for (std::size_t c = 0; c < columns.size(); ++c) field(stream, value);
    }
    put(stream, 0xFFFF, 2);
    decode_each_iteration(state, columns, stream);
    state.SetLabel(shape.name);
    state.SetItemsProcessed(state.iterations() * kRows * static_cast<std::int64_t>(columns.size()));
}

void BM_CopyDecodeNumericDecimal(benchmark::State& state) {
    decode_numeric_shape(state, arrow::DataType::decimal128(38, 9));
}
BENCHMARK(BM_CopyDecodeNumericDecimal)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// numeric into Float64, the type without `numeric_as_decimal`.
void BM_CopyDecodeNumericFloat(benchmark::State& state) {
    decode_numeric_shape(state, arrow::DataType::float64());
}
BENCHMARK(BM_CopyDecodeNumericFloat)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
