// Send path throughput and memory: synthetic readers -> send path -> a discarding sink that
// consumes at a fixed bandwidth (so readers outrun it and the budget is what bounds memory).
// Each max_memory_bytes setting runs in its own child process so peak RSS is its own.
//
//   build/bench/send_path_bench [rows_per_reader] [readers] [sink_mib_per_sec]
//
// bench-deps: bp_core bp_arrow bp_runtime bp_log bp_text
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/send.hpp"
#include "engine/core/sink.hpp"
#include "platform/arrow/arrow.hpp"

using namespace brindlepot;

namespace {

// Accepts every insert, charging it bytes / bandwidth of wall time, and keeps nothing.
class DiscardSink : public Sink {
  public:
    // A rate of zero or below disables the delay, so inserts return at once.
    explicit DiscardSink(double bytes_per_sec) : bytes_per_sec_(bytes_per_sec) {}

    // Sums memory_size over the batches and sleeps bytes / bytes_per_sec seconds. For example, 32
    // MiB at 1024 MiB/s sleeps 1/32 s, about 31 ms. The summed bytes are returned.
    std::uint64_t insert_batches(const std::string&, arrow::SchemaPtr,
                                 const std::vector<arrow::RecordBatch>& batches,
                                 std::stop_token) override {
        std::uint64_t bytes = 0;
        for (const auto& b : batches) bytes += b.memory_size();
        if (bytes_per_sec_ > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(bytes / bytes_per_sec_));
        }
        return bytes;
    }

    // The remaining Sink operations do nothing: the table always exists, there is no row count and
    // no watermark, and no columns are ever added.
    bool table_exists(const std::string&, std::stop_token) override { return true; }
    void create_table(const std::string&, std::span<const ColumnType>, const TransferConfig&,
                      std::stop_token) override {}
    void clone_table_structure(const std::string&, const std::string&, std::stop_token) override {}
    void atomic_swap(const std::string&, const std::string&, std::span<const ColumnType>,
                     std::stop_token) override {}
    std::optional<std::uint64_t> current_row_count(const std::string&, std::stop_token) override {
        return std::nullopt;
    }
    void drop_table(const std::string&, std::stop_token) override {}
    void ensure_state_table(const std::string&, std::stop_token) override {}
    std::optional<std::string> read_last_watermark(const TransferConfig&,
                                                   std::stop_token) override {
        return std::nullopt;
    }
    void persist_watermark(const TransferConfig&, const std::string&, std::uint64_t,
                           std::stop_token) override {}
    std::vector<std::string> add_missing_columns(const std::string&, std::span<const ColumnType>,
                                                 const TransferConfig&, std::stop_token) override {
        return {};
    }
    std::string_view namespace_name() const override { return "bench"; }

  private:
    double bytes_per_sec_;
};

// make_batch always builds this many rows, so each reader pushes whole batches. With
// rows_per_reader of 20,000 the loop runs twice and generates 32,768 rows.
constexpr std::int64_t kBatchRows = 16384;

arrow::SchemaPtr bench_schema() {
    return arrow::make_schema({arrow::Field("id", arrow::DataType::int64(), false),
                               arrow::Field("amount", arrow::DataType::float64(), true),
                               arrow::Field("note", arrow::DataType::utf8(), true)});
}

// Produces ids first through first + 16383, amounts of id × 0.25, and notes such as
// "order-000000000042", which is 18 characters and fits text[32].
arrow::RecordBatch make_batch(const arrow::SchemaPtr& schema, std::int64_t first) {
    arrow::Int64Builder ids;
    arrow::Float64Builder amounts;
    arrow::StringBuilder notes;
    ids.reserve(kBatchRows);
    amounts.reserve(kBatchRows);
    notes.reserve(kBatchRows);
    char text[32];
    for (std::int64_t i = first; i < first + kBatchRows; ++i) {
        ids.append(i);
        amounts.append(static_cast<double>(i) * 0.25);
        int n = std::snprintf(text, sizeof text, "order-%012lld", static_cast<long long>(i));
        notes.append(text, static_cast<size_t>(n));
    }
    return arrow::RecordBatch::make(schema, {ids.finish(), amounts.finish(), notes.finish()});
}

// Reads the resident page count, the second field of statm, and converts it to KiB by the page
// size; for example, 4096-byte pages count 4 KiB each. If the file cannot be opened or parsed, it
// returns 0.
long rss_kib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Outcome is sent to the parent as raw bytes through a pipe, so it holds only plain scalar fields.
struct Outcome {
    double rows_per_sec;
    long baseline_kib;
};

// One configuration, in the calling (child) process.
Outcome run(std::uint64_t max_memory_bytes, std::int64_t rows_per_reader, int readers,
            double sink_bytes_per_sec) {
    rt::Runtime runtime;
    rt::Runtime::Enter entered(runtime);
    auto schema = bench_schema();
    // The baseline is read after the runtime exists but before the sink, budget and readers, so it
    // shows the process's fixed footprint.
    const long baseline = rss_kib();
    SendCtx tmpl;
    tmpl.sink = std::make_shared<DiscardSink>(sink_bytes_per_sec);
    tmpl.budget = make_memory_budget(max_memory_bytes);
    tmpl.budget_bytes = max_memory_bytes;
    // The engine's threshold for this many readers under this budget (default insert_bytes).
    TransferConfig config;
    config.parallelism = static_cast<std::uint64_t>(readers);
    config.max_memory_bytes = max_memory_bytes;
    // The insert threshold is the one the engine would derive for this parallelism and budget.
    tmpl.insert_threshold = insert_threshold_for(config, config.parallelism);
    tmpl.table = std::make_shared<const std::string>("bench");
    tmpl.counters = std::make_shared<TransferCounters>();
    tmpl.started = std::chrono::steady_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    {
        rt::TaskSet<void> set;
        for (int r = 0; r < readers; ++r) {
            // Each reader captures its own copy of tmpl; mutable lets it store that task's stop
            // token in the copy.
            set.spawn_blocking([&, tmpl](std::stop_token stop) mutable {
                tmpl.stop = stop;
                // Collecting finished uploads after every batch.
                BatchSender sender(tmpl, schema, std::nullopt, ReapEvery::Batch);
                for (std::int64_t first = 0; first < rows_per_reader; first += kBatchRows) {
                    sender.push(make_batch(schema, first));
                }
                // The reported read count is rows_per_reader, even when the last batch pushes past
                // it.
                sender.finish(
                    ReadEnd{std::nullopt, static_cast<std::uint64_t>(rows_per_reader), {}},
                    "bench read");
            });
        }
        // The clock is read only after reap and the end of this scope.
        set.reap();
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The rate is rows written divided by elapsed seconds; for example, 8,388,608 rows in 4 s
    // gives 2,097,152 rows/s.
    return {double(tmpl.counters->rows_written.load()) / secs, baseline};
}

}  // namespace

int main(int argc, char** argv) {
    // With no arguments, the run uses 2,097,152 rows per reader, 4 readers and a sink at 1024
    // MiB/s.
    const std::int64_t rows_per_reader = argc > 1 ? std::atoll(argv[1]) : 2 * 1024 * 1024;
    const int readers = argc > 2 ? std::atoi(argv[2]) : 4;
    const double sink_mib = argc > 3 ? std::atof(argv[3]) : 1024;
    std::printf(
        "send path: %d readers x %lld rows, batches of %lld rows, insert_bytes 32 MiB (capped "
        "by the budget), "
        "sink %.0f MiB/s\n",
        readers, static_cast<long long>(rows_per_reader), static_cast<long long>(kBatchRows),
        sink_mib);
    std::printf("%-18s %14s %16s %18s\n", "max_memory_bytes", "rows/s", "peak RSS (MiB)",
                "baseline RSS (MiB)");
    // The budgets run in order: 16 MiB, 64 MiB, then 0, which is labelled unbounded.
    for (std::uint64_t budget :
         {std::uint64_t{16} << 20, std::uint64_t{64} << 20, std::uint64_t{0}}) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        // The child runs one configuration and sends its Outcome through the pipe. _exit ends the
        // child without running atexit handlers or static destructors.
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            Outcome o = run(budget, rows_per_reader, readers, sink_mib * 1024 * 1024);
            // A short write exits with status 2, which the parent reports as failed.
            if (write(fds[1], &o, sizeof o) != sizeof o) _exit(2);
            _exit(0);
        }
        // The parent closes its write end, so if the child ends without writing, read returns
        // short and got is false.
        close(fds[1]);
        Outcome o{};
        const bool got = read(fds[0], &o, sizeof o) == sizeof o;
        close(fds[0]);
        int status = 0;
        struct rusage usage {};
        // wait4 returns the child's own rusage; ru_maxrss is in KiB on Linux, so dividing by 1024
        // gives the peak in MiB.
        wait4(pid, &status, 0, &usage);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%-18llu failed\n", static_cast<unsigned long long>(budget));
            continue;
        }
        std::string label = budget == 0 ? "0 (unbounded)" : std::to_string(budget >> 20) + " MiB";
        std::printf("%-18s %14.0f %16.1f %18.1f\n", label.c_str(), o.rows_per_sec,
                    usage.ru_maxrss / 1024.0, o.baseline_kib / 1024.0);
    }
    return 0;
}
