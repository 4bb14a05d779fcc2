#include "platform/arrow/error.hpp"
#include "platform/arrow/ipc.hpp"

namespace brindlepot::arrow::ipc {

StreamReader::StreamReader(std::span<const uint8_t> data) : data_(data) {
    throw ArrowError("not implemented yet");
}
std::optional<RecordBatch> StreamReader::next() { throw ArrowError("not implemented yet"); }
StreamContents read_stream(std::span<const uint8_t>) { throw ArrowError("not implemented yet"); }
SchemaPtr read_schema_message(std::span<const uint8_t>) { throw ArrowError("not implemented yet"); }
RecordBatch read_record_batch_message(std::span<const uint8_t>, const SchemaPtr&) {
    throw ArrowError("not implemented yet");
}

}  // namespace brindlepot::arrow::ipc
