// The HTTP-API read path against its reference on the same bytes: JSON pages parsed alone by
// simdjson's DOM parser beside the page walker feeding a batcher, and a CSV report parsed alone by
// libcsv beside csv_bytes_to_records. Records per second in items_per_second.
//
// The bytes come from files named by BP_API_BENCH_JSON (a directory of *.json pages) and
// BP_API_BENCH_CSV (one report), as bench/e2e_api_clickhouse.py writes them; without them a small
// generated set is used.
#include <benchmark/benchmark.h>
#include <csv.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/source/api/columns.hpp"
#include "engine/source/api/csv.hpp"
#include "engine/source/api/record_decoder.hpp"
#include "platform/arrow/pool.hpp"

namespace bp = brindlepot;
namespace api = brindlepot::source::api;

namespace {

// Reads in binary mode so the bytes reach the parsers exactly as written, with no newline
// translation.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Builds one record with a nested user object and the amount as a quoted string; names cycle over
// 1000 values and amounts over 100000, so i = 1234 gives id 1234, name user_234 and amount
// "1234.25".
std::string record_json(int i) {
    return "{\"id\":" + std::to_string(i) + ",\"user\":{\"name\":\"user_" +
           std::to_string(i % 1000) + "\",\"country\":\"DE\"},\"amount\":\"" +
           std::to_string(i % 100000) +
           ".25\",\"ok\":true,\"ts\":\"2024-01-05T12:34:56Z\",\"note\":\"note " +
           std::to_string(i) + "\"}";
}

// Holds the inputs together with their record counts, so the parse-only and decoding runs divide
// by the same number of items.
struct Data {
    std::vector<std::string> pages;
    std::string csv;
    std::uint64_t json_records = 0;
    std::uint64_t csv_records = 0;
};

// The static is built once, on the first call, which each benchmark makes before its timed loop,
// so loading, generating and counting never fall inside a measurement.
const Data& data() {
    static const Data d = [] {
        Data out;
        if (const char* dir = std::getenv("BP_API_BENCH_JSON")) {
            std::vector<std::filesystem::path> files;
            // Every entry in the directory is read as a page, and the sort below fixes their
            // order, since directory iteration order is unspecified.
            for (const auto& e : std::filesystem::directory_iterator(dir))
                files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) out.pages.push_back(slurp(f));
        } else {
            // Four pages of 25000 records each; p * 25000 + i numbers the 100000 records 0 to
            // 99999 without gaps across pages.
            for (int p = 0; p < 4; ++p) {
                std::string page = "{\"data\":[";
                for (int i = 0; i < 25000; ++i) page += (i ? "," : "") + record_json(p * 25000 + i);
                out.pages.push_back(page + "],\"next\":\"\"}");
            }
        }
        if (const char* file = std::getenv("BP_API_BENCH_CSV")) {
            out.csv = slurp(file);
        } else {
            // The header names the seven columns in the same order as columns().
            out.csv = "id,name,country,amount,ok,ts,note\n";
            for (int i = 0; i < 100000; ++i) {
                out.csv += std::to_string(i) + ",user_" + std::to_string(i % 1000) + ",DE," +
                           std::to_string(i % 1000) + ".25,true,2024-01-05T12:34:56Z,\"note " +
                           std::to_string(i) + "\"\n";
            }
        }
        // One parser is reused for every page; the implicit conversions throw if a page does not
        // parse or has no data array, so a bad input stops the run before any benchmark starts.
        simdjson::dom::parser parser;
        for (const auto& p : out.pages) {
            simdjson::dom::element doc = parser.parse(p);
            out.json_records += simdjson::dom::array(doc["data"]).size();
        }
        // Assumes one newline per record plus one for the header and none inside quoted fields:
        // the generated report has 100001 newlines, giving 100000 records.
        out.csv_records =
            static_cast<std::uint64_t>(std::count(out.csv.begin(), out.csv.end(), '\n')) - 1;
        return out;
    }();
    return d;
}

// The output columns shared by both decoding runs; the JSON paths and the CSV names passed to each
// batcher line up one for one with this order.
std::vector<bp::ColumnType> columns() {
    return bp::source::resolve_api_columns({{"id", "INT64", {}},
                                            {"name", "STRING", {}},
                                            {"country", "STRING", {}},
                                            {"amount", "NUMERIC", {}},
                                            {"ok", "BOOL", {}},
                                            {"ts", "TIMESTAMP", {}},
                                            {"note", "STRING", {}}});
}

void JsonParseOnly(benchmark::State& state) {
    const Data& d = data();
    simdjson::dom::parser parser;
    for (auto _ : state) {
        for (const auto& p : d.pages) {
            simdjson::dom::element doc;
            // get returns a nonzero error code on failure; the run is then marked as failed, but
            // the loop still finishes its pages.
            if (parser.parse(p).get(doc)) state.SkipWithError("parse failed");
            // Keeps the parsed document observable so the parse is not optimised away.
            benchmark::DoNotOptimize(doc);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.json_records));
}

// Finished batches give their blocks back to the pool, as a transfer's uploads do.
const bp::arrow::PoolLease kLease(256 << 20);

void JsonDecode(benchmark::State& state) {
    const Data& d = data();
    // Room for the parser's padding, as the HTTP client leaves it, so no page is copied.
    std::vector<std::string> pages = d.pages;
    // Reserving only raises capacity, so the page's size and content stay the same.
    for (auto& p : pages) p.reserve(p.size() + simdjson::SIMDJSON_PADDING);
    api::ApiBatcher batcher(columns(),
                            {"id", "user.name", "user.country", "amount", "ok", "ts", "note"},
                            100000, 4194304, bp::kBigQueryDates);
    // The page layout names the data array, as in the generated pages, and the next key.
    api::JsonPageReader reader(api::PageLayout{"data", false, {"next"}}, batcher);
    std::vector<bp::arrow::RecordBatch> out;
    for (auto _ : state) {
        for (auto& p : pages) {
            reader.read(p, batcher, out);
            // Dropping each page's batches straight away returns their blocks to the pool before
            // the next page is read.
            out.clear();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.json_records));
}

// The libcsv field callback only counts fields; the row callback does nothing, so the run measures
// tokenising alone.
void on_field(void*, std::size_t, void* n) { ++*static_cast<std::uint64_t*>(n); }
void on_row(int, void*) {}

void CsvParseOnly(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        csv_parser p;
        // A fresh parser each iteration, with no options set; csv_fini flushes a last field or row
        // that has no trailing newline, and csv_free releases the parser's buffers.
        csv_init(&p, 0);
        std::uint64_t fields = 0;
        csv_parse(&p, d.csv.data(), d.csv.size(), &on_field, &on_row, &fields);
        csv_fini(&p, &on_field, &on_row, &fields);
        csv_free(&p);
        benchmark::DoNotOptimize(fields);
    }
    // Rate is in records, not in the fields counted above, so it compares directly with CsvDecode.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.csv_records));
}

void CsvDecode(benchmark::State& state) {
    const Data& d = data();
    api::ApiBatcher batcher(columns(), {"id", "name", "country", "amount", "ok", "ts", "note"},
                            100000, 4194304, bp::kBigQueryDates);
    std::vector<bp::arrow::RecordBatch> out;
    for (auto _ : state) {
        // Decodes the whole report each iteration; clearing the batches afterwards hands their
        // blocks back to the pool, as in JsonDecode.
        api::csv_bytes_to_records(api::kAppsFlyerCsv, d.csv, batcher, out);
        out.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.csv_records));
}

}  // namespace

// Milliseconds suit runs that each process a whole data set per iteration.
BENCHMARK(JsonParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(CsvParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(CsvDecode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
