/*
 * Encodes a schema and record batches into the Arrow IPC streaming format: a schema message, one
 * record-batch message per batch, then an end-of-stream message. Each message is an owned, framed
 * flatbuffer head plus body segments that point into the arrays' buffers without copying, each
 * padded to 64 bytes. StreamWriter pushes each message to an OutputSink as soon as it is encoded.
 * StreamEncoder encodes everything at construction and hands the bytes out in caller-sized chunks
 * through read(), keeping the batches alive so the borrowed pointers stay valid. serialize_schema
 * and write_stream are thin wrappers over the same encoders.
 */
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/arrow/error.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/arrow/ipc_format.hpp"

namespace brindlepot::arrow::ipc {

namespace {

using fb::slot;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Vector;

// Source of every padding write; padding is round_up_64(x) - x, which is at most 63, so 64 zero
// bytes always suffice.
alignas(64) const uint8_t kZeros[64] = {};

// A message as bytes to emit: the framed metadata (owned) and the body buffers (borrowed from the
// arrays), each followed by zero padding up to 64 bytes.
struct Segment {
    // Null only for the zero-size placeholder of a column without a validity bitmap.
    const uint8_t* data;
    int64_t size;
    // Zero bytes that follow the data on the wire, 0..63; e.g. size 40 gives padding 24.
    int64_t padding;
};
struct EncodedMessage {
    std::vector<uint8_t> head;
    std::vector<Segment> body;

    // Exact byte count emit() writes for this message; e.g. a 128-byte head and one segment of 40
    // + 24 give 192.
    uint64_t size() const {
        uint64_t n = head.size();
        for (const Segment& s : body) n += static_cast<uint64_t>(s.size + s.padding);
        return n;
    }
};

// Casts the enum value directly, so TimeUnit's numbering is what the schema carries.
int16_t time_unit_code(TimeUnit unit) { return static_cast<int16_t>(unit); }

// Both strings are created before StartTable because a flatbuffer table cannot be open while other
// objects are built; each pair becomes one KeyValue table, in the metadata's iteration order.
Offset<Vector<Offset<void>>> key_values(FlatBufferBuilder& b, const Metadata& metadata) {
    std::vector<Offset<void>> items;
    items.reserve(metadata.size());
    for (const auto& [key, value] : metadata) {
        auto k = b.CreateString(key);
        auto v = b.CreateString(value);
        auto start = b.StartTable();
        b.AddOffset(slot(fb::key_value::kKey), k);
        b.AddOffset(slot(fb::key_value::kValue), v);
        items.push_back(Offset<void>(b.EndTable(start)));
    }
    return b.CreateVector(items);
}

// The Type union member for `type`; sets `type_id` to its union tag.
Offset<void> type_table(FlatBufferBuilder& b, const DataType& type, uint8_t& type_id) {
    // Built before StartTable for the same nesting reason; stays a null offset unless a Timestamp
    // has a timezone.
    Offset<flatbuffers::String> tz;
    if (type.id() == Type::Timestamp && type.timezone()) tz = b.CreateString(*type.timezone());
    auto start = b.StartTable();
    // Shared by the eight integer cases, which differ only in width and signedness.
    auto int_type = [&](int bits, bool is_signed) {
        type_id = fb::kTypeInt;
        // The last argument is the default; callers set ForceDefaults(true), so even zero values
        // are written.
        b.AddElement<int32_t>(slot(fb::int_type::kBitWidth), bits, 0);
        b.AddElement<uint8_t>(slot(fb::int_type::kIsSigned), is_signed ? 1 : 0, 0);
    };
    switch (type.id()) {
        case Type::Boolean:
            type_id = fb::kTypeBool;
            break;
        case Type::Int8:
            int_type(8, true);
            break;
        case Type::Int16:
            int_type(16, true);
            break;
        case Type::Int32:
            int_type(32, true);
            break;
        case Type::Int64:
            int_type(64, true);
            break;
        case Type::UInt8:
            int_type(8, false);
            break;
        case Type::UInt16:
            int_type(16, false);
            break;
        case Type::UInt32:
            int_type(32, false);
            break;
        case Type::UInt64:
            int_type(64, false);
            break;
        case Type::Float32:
        case Type::Float64:
            type_id = fb::kTypeFloatingPoint;
            // Only the two float widths reach here, so anything that is not Float32 is written as
            // double precision.
            b.AddElement<int16_t>(slot(fb::floating_point::kPrecision),
                                  type.id() == Type::Float32 ? fb::kSingle : fb::kDouble, 0);
            break;
        case Type::Utf8:
            type_id = fb::kTypeUtf8;
            break;
        case Type::Binary:
            type_id = fb::kTypeBinary;
            break;
        case Type::LargeUtf8:
            type_id = fb::kTypeLargeUtf8;
            break;
        case Type::LargeBinary:
            type_id = fb::kTypeLargeBinary;
            break;
        case Type::Date32:
        case Type::Date64:
            type_id = fb::kTypeDate;
            b.AddElement<int16_t>(slot(fb::date::kUnit),
                                  type.id() == Type::Date32 ? fb::kDay : fb::kDateMillisecond, 0);
            break;
        case Type::Time32:
        case Type::Time64:
            type_id = fb::kTypeTime;
            b.AddElement<int16_t>(slot(fb::time::kUnit), time_unit_code(type.unit()), 0);
            // The width follows the type id, while the unit comes from the type itself.
            b.AddElement<int32_t>(slot(fb::time::kBitWidth), type.id() == Type::Time32 ? 32 : 64,
                                  0);
            break;
        case Type::Timestamp:
            type_id = fb::kTypeTimestamp;
            b.AddElement<int16_t>(slot(fb::timestamp::kUnit), time_unit_code(type.unit()), 0);
            // Guarded by the same condition that created tz, so a null offset is never added.
            if (type.timezone()) b.AddOffset(slot(fb::timestamp::kTimezone), tz);
            break;
        case Type::Decimal128:
        case Type::Decimal256:
            type_id = fb::kTypeDecimal;
            b.AddElement<int32_t>(slot(fb::decimal::kPrecision), type.precision(), 0);
            b.AddElement<int32_t>(slot(fb::decimal::kScale), type.scale(), 0);
            b.AddElement<int32_t>(slot(fb::decimal::kBitWidth),
                                  type.id() == Type::Decimal128 ? 128 : 256, 0);
            break;
        case Type::FixedSizeBinary:
            type_id = fb::kTypeFixedSizeBinary;
            b.AddElement<int32_t>(slot(fb::fixed_size_binary::kByteWidth), type.byte_width_param(),
                                  0);
            break;
    }
    // The caller stores this offset under the field's type slot and type_id under its union tag
    // slot.
    return Offset<void>(b.EndTable(start));
}

// Frames the finished flatbuffer: continuation word, padded length, metadata, zero padding so
// that the body starts on a 64-byte boundary.
std::vector<uint8_t> frame(const FlatBufferBuilder& b) {
    // Worked case: a 100-byte flatbuffer gives round_up_64(108) = 128, so padded = 120 and the
    // head is 128 bytes; the length word counts metadata plus padding but not the 8 prefix bytes.
    const int64_t size = b.GetSize();
    const int64_t padded = round_up_64(8 + size) - 8;
    // Zero-filled so the bytes after the flatbuffer are already the padding.
    std::vector<uint8_t> head(static_cast<size_t>(8 + padded), 0);
    const uint32_t cont = fb::kContinuation;
    const int32_t len = static_cast<int32_t>(padded);
    std::memcpy(head.data(), &cont, 4);
    std::memcpy(head.data() + 4, &len, 4);
    std::memcpy(head.data() + 8, b.GetBufferPointer(), static_cast<size_t>(size));
    return head;
}

// The header table must already be ended, since the Message table is opened here; Finish makes the
// buffer readable through GetBufferPointer for frame().
void finish_message(FlatBufferBuilder& b, uint8_t header_type, Offset<void> header,
                    int64_t body_length) {
    auto start = b.StartTable();
    b.AddElement<int64_t>(slot(fb::message::kBodyLength), body_length, 0);
    b.AddOffset(slot(fb::message::kHeader), header);
    b.AddElement<int16_t>(slot(fb::message::kVersion), fb::kV5, 0);
    b.AddElement<uint8_t>(slot(fb::message::kHeaderType), header_type, 0);
    b.Finish(Offset<void>(b.EndTable(start)));
}

// Builds each field's name, type table, children vector and metadata first, then the field table,
// then the schema table that lists them; the resulting message has no body.
EncodedMessage encode_schema(const Schema& schema) {
    FlatBufferBuilder b(1024);
    b.ForceDefaults(true);  // explicit values read the same in every implementation
    std::vector<Offset<void>> fields;
    fields.reserve(schema.num_fields());
    for (const Field& f : schema.fields()) {
        auto name = b.CreateString(f.name);
        uint8_t type_id = 0;
        auto type = type_table(b, f.type, type_id);
        // Some readers insist on a children vector even for flat types.
        auto children = b.CreateVector(std::vector<Offset<void>>{});
        // Left null when there is no metadata, and added to the table only in that case.
        Offset<Vector<Offset<void>>> meta;
        if (!f.metadata.empty()) meta = key_values(b, f.metadata);
        auto start = b.StartTable();
        b.AddOffset(slot(fb::field::kName), name);
        b.AddOffset(slot(fb::field::kType), type);
        b.AddOffset(slot(fb::field::kChildren), children);
        if (!f.metadata.empty()) b.AddOffset(slot(fb::field::kCustomMetadata), meta);
        b.AddElement<uint8_t>(slot(fb::field::kNullable), f.nullable ? 1 : 0, 0);
        b.AddElement<uint8_t>(slot(fb::field::kTypeType), type_id, 0);
        fields.push_back(Offset<void>(b.EndTable(start)));
    }
    auto field_vec = b.CreateVector(fields);
    Offset<Vector<Offset<void>>> meta;
    if (!schema.metadata().empty()) meta = key_values(b, schema.metadata());
    auto start = b.StartTable();
    b.AddOffset(slot(fb::schema::kFields), field_vec);
    if (!schema.metadata().empty()) b.AddOffset(slot(fb::schema::kCustomMetadata), meta);
    b.AddElement<int16_t>(slot(fb::schema::kEndianness), 0, 0);  // little-endian
    auto header = Offset<void>(b.EndTable(start));
    // Body length 0 and no segments: a schema message is head only.
    finish_message(b, fb::kHeaderSchema, header, 0);
    return EncodedMessage{frame(b), {}};
}

// Bytes of the value buffers of one column, in IPC order after the validity buffer.
void value_buffers(const Array& a, size_t column, std::vector<Segment>& out) {
    const DataType& t = a.type();
    const int64_t n = a.length();
    const auto& bufs = a.buffers();
    auto take = [&](size_t index, int64_t bytes) {
        if (index >= bufs.size() || bufs[index].size() < bytes)
            throw ArrowError("column " + std::to_string(column) + " (" + t.to_string() +
                             ") has a buffer shorter than its " + std::to_string(n) + " values");
        // The segment borrows the array's memory; only `bytes` are emitted, then zeros up to the
        // next 64-byte boundary.
        out.push_back(Segment{bufs[index].data(), bytes, round_up_64(bytes) - bytes});
    };
    if (t.id() == Type::Boolean) {
        // One bit per value: n = 10 needs 2 bytes.
        take(1, (n + 7) / 8);
    } else if (t.is_binary_like()) {
        const bool large = t.id() == Type::LargeUtf8 || t.id() == Type::LargeBinary;
        const int64_t width = large ? 8 : 4;
        // n + 1 offsets: 3 values with 32-bit offsets need 16 bytes.
        take(1, (n + 1) * width);
        // Safe to read the last offset only because take(1, ...) has just checked that the buffer
        // holds it.
        const uint8_t* off = bufs[1].data();
        int64_t end = 0;
        if (large) {
            std::memcpy(&end, off + n * 8, 8);
        } else {
            int32_t e32 = 0;
            std::memcpy(&e32, off + n * 4, 4);
            end = e32;
        }
        // The last offset is taken as the data length; offsets 0, 2, 5, 9 emit 9 data bytes.
        take(2, end);
    } else {
        // Fixed-width values: 5 Int32 values take 5 * 4 = 20 bytes.
        take(1, n * (t.bit_width() / 8));
    }
}

// Gathers each column's field node and segments (validity, then values), derives the buffer
// descriptors from segment order, and frames a RecordBatch header whose body length is the padded
// body size.
EncodedMessage encode_batch(const RecordBatch& batch) {
    std::vector<fb::FieldNode> nodes;
    std::vector<fb::BufferDesc> descs;
    EncodedMessage msg;
    nodes.reserve(batch.num_columns());
    for (size_t i = 0; i < batch.num_columns(); ++i) {
        const Array& a = batch.column(i);
        nodes.push_back({a.length(), a.null_count()});
        // The validity bitmap is sent only when the column has nulls.
        if (a.null_count() > 0) {
            const int64_t bytes = (a.length() + 7) / 8;
            if (a.buffers().empty() || a.buffers()[0].size() < bytes)
                throw ArrowError("column " + std::to_string(i) + " has a short validity bitmap");
            msg.body.push_back(Segment{a.buffers()[0].data(), bytes, round_up_64(bytes) - bytes});
        } else {
            // Empty placeholder so every column keeps its validity slot and the descriptors stay
            // aligned with buffer positions.
            msg.body.push_back(Segment{nullptr, 0, 0});
        }
        value_buffers(a, i, msg.body);
    }
    // Offsets include padding; segments of 0 and 40 (+24) bytes give descriptors {0,0} and {0,40},
    // and offset ends at 64.
    int64_t offset = 0;
    descs.reserve(msg.body.size());
    for (const Segment& s : msg.body) {
        descs.push_back({offset, s.size});
        offset += s.size + s.padding;
    }
    // Dropped only after the descriptors are built: zero-size segments emit no bytes and have no
    // padding, but still need their descriptor.
    std::erase_if(msg.body, [](const Segment& s) { return s.size == 0; });

    // Initial capacity estimate; the builder grows if it is exceeded.
    FlatBufferBuilder b(256 + 32 * descs.size());
    b.ForceDefaults(true);
    auto node_vec = b.CreateVectorOfStructs(nodes.data(), nodes.size());
    auto buffer_vec = b.CreateVectorOfStructs(descs.data(), descs.size());
    auto start = b.StartTable();
    b.AddElement<int64_t>(slot(fb::record_batch::kLength), batch.num_rows(), 0);
    b.AddOffset(slot(fb::record_batch::kNodes), node_vec);
    b.AddOffset(slot(fb::record_batch::kBuffers), buffer_vec);
    auto header = Offset<void>(b.EndTable(start));
    // `offset` is now the total padded body size the reader must consume.
    finish_message(b, fb::kHeaderRecordBatch, header, offset);
    msg.head = frame(b);
    return msg;
}

EncodedMessage end_of_stream() {
    EncodedMessage m;
    // Head only, no body: eight bytes that the reader takes as the end of the stream.
    m.head = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    return m;
}

void check_schema(const SchemaPtr& expected, const RecordBatch& batch) {
    // Same pointer passes at once; otherwise schemas are compared by value, and a batch without a
    // schema fails.
    if (batch.schema() != expected && !(batch.schema() && *batch.schema() == *expected))
        throw ArrowError("record batch schema does not match the stream's schema");
}

}  // namespace

// ---- StreamWriter

namespace {
// Writes the head, then each segment followed by its padding, and flushes once per message; the
// counter grows by size(), which equals the bytes just written.
void emit(OutputSink& sink, const EncodedMessage& m, uint64_t& counter) {
    sink.write(m.head.data(), m.head.size());
    for (const Segment& s : m.body) {
        sink.write(s.data, static_cast<size_t>(s.size));
        if (s.padding > 0) sink.write(kZeros, static_cast<size_t>(s.padding));
    }
    sink.flush();
    counter += m.size();
}
}  // namespace

// The schema message is written at construction, so it precedes every batch on the sink.
StreamWriter::StreamWriter(OutputSink& sink, SchemaPtr schema)
    : sink_(sink), schema_(std::move(schema)) {
    if (!schema_) throw ArrowError("stream writer needs a schema");
    emit(sink_, encode_schema(*schema_), bytes_written_);
}

void StreamWriter::write(const RecordBatch& batch) {
    if (closed_) throw ArrowError("stream writer is closed");
    // Both the schema check and encoding may throw before any byte of the batch reaches the sink.
    check_schema(schema_, batch);
    emit(sink_, encode_batch(batch), bytes_written_);
}

void StreamWriter::close() {
    // A second close writes nothing, so the end marker appears once.
    if (closed_) return;
    closed_ = true;
    emit(sink_, end_of_stream(), bytes_written_);
}

// ---- StreamEncoder

struct StreamEncoder::State {
    SchemaPtr schema;
    // Segments in `messages` point into these batches' buffers, so the batches must outlive them.
    std::vector<RecordBatch> batches;  // keeps the borrowed buffers alive
    std::vector<EncodedMessage> messages;
    // Index of the message read() is emitting; equal to messages.size() when finished.
    size_t message = 0;
    // -1: the head; otherwise an index into body.
    ptrdiff_t segment = -1;
    // Bytes of the current piece already emitted (data, then padding).
    int64_t done_in_piece = 0;
    // Sum of every message's size(), fixed at construction.
    uint64_t total = 0;
};

// Encodes everything eagerly, after the batches are moved into the state, so read() only copies; a
// schema mismatch throws here.
StreamEncoder::StreamEncoder(SchemaPtr schema, std::vector<RecordBatch> batches)
    : state_(std::make_unique<State>()) {
    if (!schema) throw ArrowError("stream encoder needs a schema");
    State& s = *state_;
    s.schema = std::move(schema);
    s.batches = std::move(batches);
    // Room for the schema message, one per batch, and the end marker.
    s.messages.reserve(s.batches.size() + 2);
    s.messages.push_back(encode_schema(*s.schema));
    for (const RecordBatch& b : s.batches) {
        check_schema(s.schema, b);
        s.messages.push_back(encode_batch(b));
    }
    s.messages.push_back(end_of_stream());
    for (const EncodedMessage& m : s.messages) s.total += m.size();
}

StreamEncoder::~StreamEncoder() = default;
StreamEncoder::StreamEncoder(StreamEncoder&&) noexcept = default;
StreamEncoder& StreamEncoder::operator=(StreamEncoder&&) noexcept = default;

// A moved-from encoder (no state) reports done.
bool StreamEncoder::done() const { return !state_ || state_->message >= state_->messages.size(); }

uint64_t StreamEncoder::total_size() const { return state_ ? state_->total : 0; }

// Walks the messages piece by piece, the head then each body segment, emitting each piece's data
// and then its padding as zeros; the cursor persists, so a piece can be split across calls. With
// capacity 100 and a 128-byte head, the first call copies 100 bytes and the next resumes at byte
// 100. It returns less than capacity only when the stream ends.
size_t StreamEncoder::read(uint8_t* dst, size_t capacity) {
    if (!state_) return 0;
    State& s = *state_;
    size_t written = 0;
    while (written < capacity && s.message < s.messages.size()) {
        const EncodedMessage& m = s.messages[s.message];
        const uint8_t* data;
        int64_t size, padding;
        if (s.segment < 0) {
            data = m.head.data();
            size = static_cast<int64_t>(m.head.size());
            padding = 0;
        } else {
            const Segment& seg = m.body[static_cast<size_t>(s.segment)];
            data = seg.data;
            size = seg.size;
            padding = seg.padding;
        }
        const auto room = static_cast<int64_t>(capacity - written);
        // Still inside the data part of the piece.
        if (s.done_in_piece < size) {
            const int64_t n = std::min(room, size - s.done_in_piece);
            std::memcpy(dst + written, data + s.done_in_piece, static_cast<size_t>(n));
            written += static_cast<size_t>(n);
            s.done_in_piece += n;
        } else {
            // Only padding remains; it is written as zeros rather than copied.
            const int64_t n = std::min(room, size + padding - s.done_in_piece);
            std::memset(dst + written, 0, static_cast<size_t>(n));
            written += static_cast<size_t>(n);
            s.done_in_piece += n;
        }
        if (s.done_in_piece == size + padding) {
            s.done_in_piece = 0;
            ++s.segment;
            // Schema and end-of-stream messages have no body, so their head is followed directly
            // by the next message.
            if (static_cast<size_t>(s.segment) >= m.body.size()) {
                s.segment = -1;
                ++s.message;
            }
        }
    }
    return written;
}

std::string serialize_schema(const Schema& schema) {
    const EncodedMessage m = encode_schema(schema);
    // Head only: continuation word, length and padded metadata.
    return std::string(m.head.begin(), m.head.end());
}

std::vector<uint8_t> write_stream(const SchemaPtr& schema, std::span<const RecordBatch> batches) {
    std::vector<uint8_t> out;
    VectorSink sink(out);
    StreamWriter w(sink, schema);
    for (const RecordBatch& b : batches) w.write(b);
    // close() appends the end marker; without it the stream has no terminator.
    w.close();
    return out;
}

}  // namespace brindlepot::arrow::ipc
