// Shared pieces of the transfer tests: log capture, a synthetic partition reader, columns,
// validation callbacks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/send.hpp"
#include "engine/transfer/partition_driver.hpp"
#include "tests/cpp/engine/core/log_capture.hpp"
#include "tests/cpp/engine/core/memory_sink.hpp"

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

// A validation callback running `f`.
inline ValidateCallback validator(std::function<void(const StagedInfo&)> f) {
    return std::make_shared<const std::function<void(const StagedInfo&)>>(std::move(f));
}

// Reads `batches` batches of `rows` rows (ids from `base`) through a BatchSender, as a reader
// does: push and reap finished uploads after every batch, then finish.
inline void read_synthetic(const SendCtx& ctx, int batches, std::int64_t rows,
                           std::int64_t base = 0) {
    BatchSender sender(ctx, id_schema(), std::nullopt, ReapEvery::Batch);
    for (int i = 0; i < batches; ++i) sender.push(id_batch(sender.schema(), rows, base + i * rows));
    sender.finish(ReadEnd{std::nullopt, static_cast<std::uint64_t>(batches * rows), {}},
                  "synthetic read");
}

}  // namespace brindlepot::testing
