#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/type.hpp"

// Arrow IPC streaming format: metadata version 5, buffers padded to 64 bytes, no buffer
// compression, end-of-stream marker 0xFFFFFFFF 0x00000000.
namespace brindlepot::arrow::ipc {

// Where StreamWriter puts its bytes. write() may throw; the exception leaves the writer.
class OutputSink {
  public:
    virtual ~OutputSink() = default;
    virtual void write(const uint8_t* data, size_t size) = 0;
    // Called at message boundaries (after each message and after the end-of-stream marker).
    virtual void flush() {}
};

// Appends to a caller-owned vector.
class VectorSink : public OutputSink {
  public:
    explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
    void write(const uint8_t* data, size_t size) override {
        out_.insert(out_.end(), data, data + size);
    }

  private:
    std::vector<uint8_t>& out_;
};

// Push-style writer: the schema message is written by the constructor, one record batch message
// per write(), the end-of-stream marker by close(). Column values are handed to the sink straight
// from the arrays' buffers (one write per buffer), metadata and padding in small writes.
class StreamWriter {
  public:
    StreamWriter(OutputSink& sink, SchemaPtr schema);
    // Throws ArrowError when the batch's schema differs from the writer's.
    void write(const RecordBatch& batch);
    // Writes the end-of-stream marker once; later calls do nothing.
    void close();
    uint64_t bytes_written() const { return bytes_written_; }

  private:
    OutputSink& sink_;
    SchemaPtr schema_;
    uint64_t bytes_written_ = 0;
    bool closed_ = false;
};

// Pull-style encoder of a whole stream (schema, the batches, end-of-stream), for bodies that are
// produced as a consumer asks for them (e.g. an HTTP client's read callback). Holds handles to
// the batches; copies each byte exactly once, into the caller's buffer.
class StreamEncoder {
  public:
    StreamEncoder(SchemaPtr schema, std::vector<RecordBatch> batches);
    ~StreamEncoder();
    StreamEncoder(StreamEncoder&&) noexcept;
    StreamEncoder& operator=(StreamEncoder&&) noexcept;

    // Fills up to `capacity` bytes; returns the count, 0 only at the end of the stream.
    size_t read(uint8_t* dst, size_t capacity);
    bool done() const;
    // Total stream length, known up front.
    uint64_t total_size() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The encapsulated schema message a stream starts with (continuation word, length, metadata,
// padding), e.g. for Parquet's "ARROW:schema" key value.
std::string serialize_schema(const Schema& schema);

// The whole stream in memory (tests, small payloads).
std::vector<uint8_t> write_stream(const SchemaPtr& schema, std::span<const RecordBatch> batches);

// Reads a stream from memory. Every length and offset is checked against the input; malformed
// input throws ArrowError naming the fault. Values are copied out of `data`, so the batches do
// not refer to it.
class StreamReader {
  public:
    // Reads the schema message at once.
    explicit StreamReader(std::span<const uint8_t> data);
    const SchemaPtr& schema() const { return schema_; }
    // The next record batch, or nullopt at the end-of-stream marker (or at the end of the input
    // on a message boundary).
    std::optional<RecordBatch> next();

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    SchemaPtr schema_;
    bool ended_ = false;
};

struct StreamContents {
    SchemaPtr schema;
    std::vector<RecordBatch> batches;
};
StreamContents read_stream(std::span<const uint8_t> data);

// Single encapsulated messages (continuation marker, length, metadata, body), as BigQuery Storage
// Read sends them: a schema message, and record batch messages of that schema.
SchemaPtr read_schema_message(std::span<const uint8_t> message);
RecordBatch read_record_batch_message(std::span<const uint8_t> message, const SchemaPtr& schema);
// The same for a message received in pieces (the slices of a network read): the body's buffers
// are copied straight out of the pieces, with no gathering copy of the message first.
RecordBatch read_record_batch_message(std::span<const std::span<const uint8_t>> pieces,
                                      const SchemaPtr& schema);
// The row count of such a message, from its metadata alone (the body is not read).
int64_t record_batch_message_rows(std::span<const std::span<const uint8_t>> pieces);

}  // namespace brindlepot::arrow::ipc
