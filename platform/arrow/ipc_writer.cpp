#include "platform/arrow/error.hpp"
#include "platform/arrow/ipc.hpp"

namespace brindlepot::arrow::ipc {

StreamWriter::StreamWriter(OutputSink& sink, SchemaPtr schema)
    : sink_(sink), schema_(std::move(schema)) {
    throw ArrowError("not implemented yet");
}
void StreamWriter::write(const RecordBatch&) { throw ArrowError("not implemented yet"); }
void StreamWriter::close() { throw ArrowError("not implemented yet"); }

struct StreamEncoder::State {};
StreamEncoder::StreamEncoder(SchemaPtr, std::vector<RecordBatch>) {
    throw ArrowError("not implemented yet");
}
StreamEncoder::~StreamEncoder() = default;
StreamEncoder::StreamEncoder(StreamEncoder&&) noexcept = default;
StreamEncoder& StreamEncoder::operator=(StreamEncoder&&) noexcept = default;
size_t StreamEncoder::read(uint8_t*, size_t) { throw ArrowError("not implemented yet"); }
bool StreamEncoder::done() const { return true; }
uint64_t StreamEncoder::total_size() const { return 0; }

std::vector<uint8_t> write_stream(const SchemaPtr&, std::span<const RecordBatch>) {
    throw ArrowError("not implemented yet");
}

}  // namespace brindlepot::arrow::ipc
