// Shared pieces of the transfer tests: log capture, a synthetic partition reader, columns.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/core/send.hpp"
#include "engine/transfer/partition_driver.hpp"
#include "platform/log/log.hpp"
#include "tests/cpp/transfer/memory_sink.hpp"

namespace brindlepot::testing {

// Collects the log lines (no colour) of brindlepot_core at debug level while it lives.
class LogCapture {
  public:
    LogCapture() {
        log::Subscriber s;
        s.filter = *log::Filter::parse("brindlepot_core=debug");
        s.color = false;
        s.write = [this](std::string_view line) {
            std::lock_guard g(m_);
            lines_.emplace_back(line);
        };
        log::replace_for_testing(std::move(s));
    }
    ~LogCapture() { log::replace_for_testing(std::nullopt); }

    std::vector<std::string> lines() const {
        std::lock_guard g(m_);
        return lines_;
    }
    // Lines that contain `needle`.
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
    bool has(const std::string& needle) const { return count(needle) > 0; }

  private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

inline ColumnType id_column() {
    ColumnType c;
    c.name = "id";
    c.clickhouse_type = "Int64";
    c.data_type = arrow::DataType::int64();
    c.source_type_code = 20;
    c.nullable = false;
    return c;
}

// Reads `batches` batches of `rows` rows through the send path, following the reader protocol:
// push, reap after every batch, flush and reap at the end, then count rows_read.
inline void read_synthetic(SendCtx& ctx, std::uint64_t insert_bytes, int batches,
                           std::int64_t rows) {
    auto schema = id_schema();
    UploadTasks tasks;
    InsertBuffer buffer(insert_bytes);
    for (int i = 0; i < batches; ++i) {
        SendCtx::push_batch(ctx, tasks, buffer, schema, id_batch(schema, rows, i * rows));
        reap(tasks);
    }
    SendCtx::flush(ctx, tasks, buffer, schema);
    reap(tasks);
    ctx.counters->rows_read.fetch_add(static_cast<std::uint64_t>(batches * rows));
}

}  // namespace brindlepot::testing
