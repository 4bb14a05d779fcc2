#pragma once

// Everything of the Arrow layer in one include.
//
//   auto schema = arrow::make_schema({{"id", arrow::DataType::int64(), false},
//                                     {"name", arrow::DataType::utf8()}});
//   arrow::Int64Builder ids;
//   arrow::StringBuilder names;
//   ids.append(1);
//   names.append_null();
//   auto batch = arrow::RecordBatch::make(schema, {ids.finish(), names.finish()});
//
//   arrow::ipc::StreamEncoder body(schema, {batch});   // pull: body.read(buf, cap) until 0
//   auto bytes = arrow::ipc::write_stream(schema, std::vector{batch});
//   auto contents = arrow::ipc::read_stream(bytes);    // schema + batches
#include "platform/arrow/array.hpp"
#include "platform/arrow/buffer.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/arrow/error.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/type.hpp"
