/*
 * Checks the IPC writer in its two forms, the push StreamWriter writing to an OutputSink and the
 * pull StreamEncoder read in chunks, against the bytes write_stream produces for the same input.
 * sample() supplies batches of 3, 0 and 130 rows, and RecordingSink keeps every written byte plus
 * the byte count at each flush, which the tests treat as message boundaries. A StreamWriter
 * accepts only batches of its own schema, and close() ends the stream with the end-of-stream
 * marker.
 */
#include <gtest/gtest.h>

#include "tests/cpp/platform/arrow/canonical.hpp"

namespace {

using namespace brindlepot::arrow;

// Builders are reused across the batches, relying on finish() to empty them; a is null where i % 9
// == 0, s holds i % 13 copies of 'q' (empty at i = 0), and the non-nullable f holds i / 4.0.
std::pair<SchemaPtr, std::vector<RecordBatch>> sample() {
    auto schema = make_schema(
        {{"a", DataType::int32()}, {"s", DataType::utf8()}, {"f", DataType::float64(), false}});
    std::vector<RecordBatch> batches;
    Int32Builder a;
    StringBuilder s;
    Float64Builder f;
    for (int n : {3, 0, 130}) {
        for (int i = 0; i < n; ++i) {
            i % 9 == 0 ? a.append_null() : a.append(i);
            s.append(std::string(static_cast<size_t>(i % 13), 'q'));
            f.append(i / 4.0);
        }
        batches.push_back(RecordBatch::make(schema, {a.finish(), s.finish(), f.finish()}));
    }
    return {schema, batches};
}

class RecordingSink : public ipc::OutputSink {
  public:
    void write(const uint8_t* data, size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
    }
    // Records the running byte count, so each flush marks where the message just written ends.
    void flush() override { flushes.push_back(bytes.size()); }
    std::vector<uint8_t> bytes;
    std::vector<size_t> flushes;
};

TEST(IpcWriter, MessagesStartOn64ByteBoundariesAndFlushAtEachEnd) {
    auto [schema, batches] = sample();
    RecordingSink sink;
    ipc::StreamWriter w(sink, schema);
    for (const auto& b : batches) w.write(b);
    w.close();
    w.close();                           // idempotent
    ASSERT_EQ(sink.flushes.size(), 5u);  // schema, three batches, end-of-stream
    EXPECT_EQ(sink.flushes.back(), sink.bytes.size());
    EXPECT_EQ(w.bytes_written(), sink.bytes.size());
    // Every flush but the last marks where the next message begins, which must be a multiple of 64
    // and start with the 0xFF of a continuation marker.
    for (size_t i = 0; i + 1 < sink.flushes.size(); ++i) {
        const size_t start = sink.flushes[i];
        EXPECT_EQ(start % 64, 0u) << "message " << i + 1;
        EXPECT_EQ(sink.bytes[start], 0xFF);
    }
    const std::vector<uint8_t> eos = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(eos.begin(), eos.end(), sink.bytes.end() - 8));
    EXPECT_EQ(sink.bytes, ipc::write_stream(schema, batches));
}

TEST(IpcWriter, RejectsABatchOfAnotherSchema) {
    auto [schema, batches] = sample();
    RecordingSink sink;
    ipc::StreamWriter w(sink, schema);
    auto other = make_schema({{"x", DataType::int32()}});
    Int32Builder b;
    b.append(1);
    EXPECT_THROW(w.write(RecordBatch::make(other, {b.finish()})), ArrowError);
}

TEST(IpcWriter, PullEncoderYieldsTheSameBytesInAnyChunkSize) {
    auto [schema, batches] = sample();
    const auto expected = ipc::write_stream(schema, batches);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, size_t{1} << 20}) {
        // total_size() is known before any read, and read() returns the bytes copied and then 0
        // once done, which ends the loop for every chunk size.
        ipc::StreamEncoder enc(schema, batches);
        EXPECT_EQ(enc.total_size(), expected.size());
        std::vector<uint8_t> got, buf(chunk);
        while (size_t n = enc.read(buf.data(), buf.size()))
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        EXPECT_TRUE(enc.done());
        EXPECT_EQ(enc.read(buf.data(), buf.size()), 0u);
        EXPECT_EQ(got, expected) << "chunk " << chunk;
    }
    // No batches at all: schema and end-of-stream, still a valid stream.
    ipc::StreamEncoder enc(schema, {});
    std::vector<uint8_t> bytes(enc.total_size());
    EXPECT_EQ(enc.read(bytes.data(), bytes.size()), bytes.size());
    auto contents = ipc::read_stream(bytes);
    EXPECT_TRUE(contents.batches.empty());
    EXPECT_EQ(*contents.schema, *schema);
}

}  // namespace
