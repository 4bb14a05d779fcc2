// PostgreSQL binary COPY decoding: a synthetic stream of mixed columns fed in 256 KiB pieces, as
// the partition reader hands them over.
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

void BM_CopyDecode(benchmark::State& state) {
    const std::string stream = make_stream(state.range(0));
    constexpr std::size_t kPiece = 256 * 1024;
    // As in a transfer, finished batches' blocks are recycled for the next builders.
    arrow::PoolLease lease(std::int64_t{512} << 20);
    for (auto _ : state) {
        auto decoder = source::postgres::CopyDecoder::with_batch_bytes(kColumns, 100000, 0);
        std::size_t batches = 0;
        for (std::size_t at = 0; at < stream.size(); at += kPiece) {
            batches += decoder.feed(std::string_view(stream).substr(at, kPiece)).size();
        }
        if (decoder.finish()) ++batches;
        benchmark::DoNotOptimize(batches);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_CopyDecode)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
