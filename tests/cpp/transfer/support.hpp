// Shared pieces of the transfer tests: log capture, a synthetic partition reader, columns.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/core/send.hpp"
#include "engine/transfer/partition_driver.hpp"
#include "tests/cpp/core/log_capture.hpp"
#include "tests/cpp/transfer/memory_sink.hpp"

namespace brindlepot::testing {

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
