/*
 * Decodes Arrow IPC streams and single encapsulated messages into schemas and record batches,
 * throwing ArrowError for any length, offset or type it cannot accept. read_message and read_head
 * find each message's prefix, metadata and body, and FbTable then reads the flatbuffer metadata
 * with every access bounds-checked against the metadata alone. Schema messages become Fields
 * through read_type. Record batch messages go to read_batch, where a BatchDecoder consumes field
 * nodes and buffer descriptors in schema order and copies each buffer into aligned memory,
 * decompressing zstd buffers first. For a message split over network pieces, only the prefix and
 * metadata are gathered into a small vector, and the body's buffers are copied straight out of the
 * pieces.
 */
#include <zstd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/arrow/error.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/arrow/ipc_format.hpp"

namespace brindlepot::arrow::ipc {

namespace {

// Every structural fault goes through here, so each message carries the same prefix; being
// noreturn, it can end a branch of a value-returning function.
[[noreturn]] void fail(const std::string& what) {
    throw ArrowError("invalid Arrow IPC stream: " + what);
}

// Reads through memcpy because message and flatbuffer fields sit at arbitrary byte positions,
// where a pointer cast could be misaligned; callers must already have checked that sizeof(T) bytes
// lie inside the buffer.
template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// A flatbuffer table inside `buf`, with every access bounds-checked: malformed metadata throws
// instead of reading outside the message.
class FbTable {
  public:
    // A flatbuffer starts with a 32-bit offset to its root table, counted from the buffer's start;
    // a leading 12 puts the root table at byte 12.
    static FbTable root(std::span<const uint8_t> buf) {
        if (buf.size() < 4) fail("metadata too short for a flatbuffer");
        return at(buf, load<uint32_t>(buf.data()));
    }

    // A table's first word is a signed offset back to its vtable, so a table at 12 whose first
    // word is 8 has its vtable at 4. The vtable starts with its own size and the table's inline
    // size, two 16-bit values, and both ranges are checked here so field lookups only compare
    // against them.
    static FbTable at(std::span<const uint8_t> buf, uint64_t pos) {
        const uint64_t size = buf.size();
        if (size < 4 || pos > size - 4) fail("flatbuffer table offset out of bounds");
        const int64_t vt = static_cast<int64_t>(pos) - load<int32_t>(buf.data() + pos);
        if (vt < 0 || static_cast<uint64_t>(vt) > size - 4) fail("flatbuffer vtable out of bounds");
        FbTable t;
        t.buf_ = buf;
        t.pos_ = pos;
        t.vt_ = static_cast<uint64_t>(vt);
        t.vt_size_ = load<uint16_t>(buf.data() + t.vt_);
        t.tbl_size_ = load<uint16_t>(buf.data() + t.vt_ + 2);
        if (t.vt_size_ < 4 || t.vt_ + t.vt_size_ > size) fail("flatbuffer vtable out of bounds");
        if (t.tbl_size_ < 4 || pos + t.tbl_size_ > size) fail("flatbuffer table out of bounds");
        return t;
    }

    template <class T>
    T scalar(int id, T def) const {
        const uint64_t p = field(id, sizeof(T));
        return p == 0 ? def : load<T>(buf_.data() + p);
    }

    // Nested tables are reached through an offset field, and at() repeats the full bounds checks
    // on the target.
    std::optional<FbTable> table(int id) const {
        const uint64_t target = ref(id);
        if (target == 0) return std::nullopt;
        return at(buf_, target);
    }

    std::optional<std::string_view> string(int id) const {
        const uint64_t target = ref(id);
        if (target == 0) return std::nullopt;
        // ref() has already guaranteed target + 4 <= size, so the subtraction below cannot wrap;
        // the view points into the buffer and lives only as long as it.
        const uint64_t len = load<uint32_t>(buf_.data() + target);
        if (len > buf_.size() - target - 4) fail("flatbuffer string out of bounds");
        return std::string_view(reinterpret_cast<const char*>(buf_.data() + target + 4), len);
    }

    // A vector of `elem_size`-byte elements: its first element's position and its length.
    struct Vec {
        uint64_t start = 0;
        uint64_t count = 0;
    };
    Vec vector(int id, uint64_t elem_size) const {
        const uint64_t target = ref(id);
        if (target == 0) return {};
        const uint64_t count = load<uint32_t>(buf_.data() + target);
        // Checked by division so a huge count cannot overflow a multiplication: with 20 bytes
        // after the length word and 16-byte elements, only a count of 0 or 1 passes.
        if (count > (buf_.size() - target - 4) / elem_size) fail("flatbuffer vector out of bounds");
        return {target + 4, count};
    }
    FbTable table_in(const Vec& v, uint64_t i) const {
        // Elements of a table vector are 32-bit offsets, each relative to its own position; the
        // caller keeps i below v.count.
        const uint64_t p = v.start + 4 * i;
        return at(buf_, p + load<uint32_t>(buf_.data() + p));
    }
    const uint8_t* bytes(uint64_t pos) const { return buf_.data() + pos; }

  private:
    // Position of field `id`, or 0 when absent.
    uint64_t field(int id, uint64_t width) const {
        // Field 3, for example, has its entry at vtable byte 10; a vtable shorter than voff + 2
        // has no entry for the field, so it counts as absent.
        const uint64_t voff = fb::slot(id);
        if (voff + 2 > vt_size_) return 0;
        const uint16_t off = load<uint16_t>(buf_.data() + vt_ + voff);
        if (off == 0) return 0;
        // The field's bytes must lie within the table's inline size checked in at(), which keeps
        // the later load in bounds.
        if (off + width > tbl_size_) fail("flatbuffer field out of bounds");
        return pos_ + off;
    }
    // Target of an offset field, or 0 when absent.
    uint64_t ref(int id) const {
        // An offset field holds an unsigned offset from the field's own position; the target must
        // leave room for a 4-byte word, which string(), vector() and at() rely on before reading
        // it.
        const uint64_t p = field(id, 4);
        if (p == 0) return 0;
        const uint64_t target = p + load<uint32_t>(buf_.data() + p);
        if (target > buf_.size() - 4) fail("flatbuffer reference out of bounds");
        return target;
    }

    std::span<const uint8_t> buf_;
    uint64_t pos_ = 0;
    // vt_ is the vtable's absolute position; vt_size_ and tbl_size_ bound every field lookup.
    uint64_t vt_ = 0;
    uint16_t vt_size_ = 0;
    uint16_t tbl_size_ = 0;
};

// Names of Type union members that read_type does not map, so the error can name them; any other
// id gets nullptr and a numeric message.
const char* type_union_name(uint8_t id) {
    switch (id) {
        case fb::kTypeNull:
            return "Null";
        case fb::kTypeInterval:
            return "Interval";
        case fb::kTypeList:
            return "List";
        case fb::kTypeStruct:
            return "Struct";
        case fb::kTypeUnion:
            return "Union";
        case fb::kTypeFixedSizeList:
            return "FixedSizeList";
        case fb::kTypeMap:
            return "Map";
        case fb::kTypeDuration:
            return "Duration";
        case fb::kTypeLargeList:
            return "LargeList";
        case fb::kTypeRunEndEncoded:
            return "RunEndEncoded";
        case fb::kTypeBinaryView:
            return "BinaryView";
        case fb::kTypeUtf8View:
            return "Utf8View";
        case fb::kTypeListView:
            return "ListView";
        case fb::kTypeLargeListView:
            return "LargeListView";
        default:
            return nullptr;
    }
}

[[noreturn]] void unsupported(const std::string& field, const std::string& what) {
    throw ArrowError("unsupported Arrow type " + what + " in field '" + field + "'");
}

TimeUnit time_unit(int16_t code, const std::string& field) {
    // The code is cast straight to TimeUnit, so only 0 to 3 are accepted.
    if (code < 0 || code > 3) unsupported(field, "time unit " + std::to_string(code));
    return static_cast<TimeUnit>(code);
}

// Every case returns a DataType or throws, so no case falls into the next one.
DataType read_type(const std::string& name, uint8_t type_id, const std::optional<FbTable>& t) {
    if (!t) fail("field '" + name + "' has no type");
    switch (type_id) {
        case fb::kTypeInt: {
            // Int's width and signedness default to 0 when absent, so an Int table with no fields
            // is rejected as Int(0).
            const auto bits = t->scalar<int32_t>(fb::int_type::kBitWidth, 0);
            const bool is_signed = t->scalar<uint8_t>(fb::int_type::kIsSigned, 0) != 0;
            switch (bits) {
                case 8:
                    return is_signed ? DataType::int8() : DataType::uint8();
                case 16:
                    return is_signed ? DataType::int16() : DataType::uint16();
                case 32:
                    return is_signed ? DataType::int32() : DataType::uint32();
                case 64:
                    return is_signed ? DataType::int64() : DataType::uint64();
                default:
                    unsupported(name, "Int(" + std::to_string(bits) + ")");
            }
        }
        case fb::kTypeFloatingPoint:
            // A missing precision defaults to Half, which is rejected like an explicit Float16.
            switch (t->scalar<int16_t>(fb::floating_point::kPrecision, fb::kHalf)) {
                case fb::kSingle:
                    return DataType::float32();
                case fb::kDouble:
                    return DataType::float64();
                default:
                    unsupported(name, "Float16");
            }
        case fb::kTypeBinary:
            return DataType::binary();
        case fb::kTypeUtf8:
            return DataType::utf8();
        case fb::kTypeLargeBinary:
            return DataType::large_binary();
        case fb::kTypeLargeUtf8:
            return DataType::large_utf8();
        case fb::kTypeBool:
            return DataType::boolean();
        case fb::kTypeDecimal: {
            const auto p = t->scalar<int32_t>(fb::decimal::kPrecision, 0);
            const auto s = t->scalar<int32_t>(fb::decimal::kScale, 0);
            // Decimal width defaults to 128 bits when absent.
            const auto bits = t->scalar<int32_t>(fb::decimal::kBitWidth, 128);
            if (bits == 128) return DataType::decimal128(p, s);
            if (bits == 256) return DataType::decimal256(p, s);
            unsupported(name, "Decimal of " + std::to_string(bits) + " bits");
        }
        case fb::kTypeDate:
            // The unit defaults to millisecond, so only an explicit Day gives date32.
            return t->scalar<int16_t>(fb::date::kUnit, fb::kDateMillisecond) == fb::kDay
                       ? DataType::date32()
                       : DataType::date64();
        case fb::kTypeTime: {
            const TimeUnit unit =
                time_unit(t->scalar<int16_t>(fb::time::kUnit, 1 /* millisecond */), name);
            const auto bits = t->scalar<int32_t>(fb::time::kBitWidth, 32);
            // The width must match the unit: seconds and milliseconds only with 32 bits, micro-
            // and nanoseconds only with 64. A missing width counts as 32, so a nanosecond Time
            // must state 64 bits.
            const bool short_unit = unit == TimeUnit::Second || unit == TimeUnit::Millisecond;
            if (bits == 32 && short_unit) return DataType::time32(unit);
            if (bits == 64 && !short_unit) return DataType::time64(unit);
            unsupported(name, "Time of " + std::to_string(bits) + " bits with this unit");
        }
        case fb::kTypeTimestamp: {
            const TimeUnit unit = time_unit(t->scalar<int16_t>(fb::timestamp::kUnit, 0), name);
            std::optional<std::string> tz;
            // An absent timezone leaves the timestamp without a zone; a present but empty string
            // is kept as an empty zone.
            if (auto z = t->string(fb::timestamp::kTimezone)) tz = std::string(*z);
            return DataType::timestamp(unit, std::move(tz));
        }
        case fb::kTypeFixedSizeBinary: {
            const auto width = t->scalar<int32_t>(fb::fixed_size_binary::kByteWidth, 0);
            if (width <= 0) unsupported(name, "FixedSizeBinary(" + std::to_string(width) + ")");
            return DataType::fixed_size_binary(width);
        }
        default:
            // Known but unmapped members are reported by name, any other id by number.
            if (const char* n = type_union_name(type_id)) unsupported(name, n);
            unsupported(name, "with type id " + std::to_string(type_id));
    }
}

Metadata read_metadata(const FbTable& t, int id) {
    Metadata out;
    // Pairs come in stored order; a missing key or value becomes an empty string, and duplicate
    // keys are all kept.
    const auto v = t.vector(id, 4);
    for (uint64_t i = 0; i < v.count; ++i) {
        FbTable kv = t.table_in(v, i);
        out.emplace_back(std::string(kv.string(fb::key_value::kKey).value_or("")),
                         std::string(kv.string(fb::key_value::kValue).value_or("")));
    }
    return out;
}

SchemaPtr read_schema(const FbTable& s) {
    // Only endianness 0, which is also the default when the field is absent, is accepted.
    if (s.scalar<int16_t>(fb::schema::kEndianness, 0) != 0)
        throw ArrowError("big-endian Arrow IPC streams are not supported");
    std::vector<Field> fields;
    const auto v = s.vector(fb::schema::kFields, 4);
    fields.reserve(v.count);
    for (uint64_t i = 0; i < v.count; ++i) {
        FbTable f = s.table_in(v, i);
        Field field;
        field.name = std::string(f.string(fb::field::kName).value_or(""));
        // nullable defaults to false and a missing name to the empty string.
        field.nullable = f.scalar<uint8_t>(fb::field::kNullable, 0) != 0;
        // Any dictionary table present rejects the field, whatever its content.
        if (f.table(fb::field::kDictionary))
            throw ArrowError("dictionary-encoded field '" + field.name + "' is not supported");
        const auto type_id = f.scalar<uint8_t>(fb::field::kTypeType, 0);
        field.type = read_type(field.name, type_id, f.table(fb::field::kType));
        // Only flat types are mapped, so any child field makes the schema invalid.
        if (f.vector(fb::field::kChildren, 4).count != 0)
            fail("field '" + field.name + "' of a flat type has children");
        field.metadata = read_metadata(f, fb::field::kCustomMetadata);
        fields.push_back(std::move(field));
    }
    return make_schema(std::move(fields), read_metadata(s, fb::schema::kCustomMetadata));
}

// One encapsulated message located in the input.
struct RawMessage {
    // Points into the input, or into the gathered head in the pieces path; its length is the
    // declared metadata length.
    std::span<const uint8_t> metadata;
    // The Message's header table, located within metadata.
    FbTable header = FbTable();
    uint8_t header_type = 0;
    std::span<const uint8_t> body;
    uint64_t offset = 0;  // of the message in the input, for error texts
};

// Reads the prefix and metadata of the message at the start of `head`, which holds at least
// those; `available` counts the input's bytes from there on (the body may lie outside `head`).
// Returns the body's length, or -1 at the end-of-stream marker.
int64_t read_head(std::span<const uint8_t> head, uint64_t available, uint64_t pos,
                  RawMessage& out) {
    const std::string where = " at offset " + std::to_string(pos);
    if (available < 8) fail("truncated message prefix" + where);
    // Every message must begin with the continuation word; any other first word is reported in
    // hex.
    const auto cont = load<uint32_t>(head.data());
    if (cont != fb::kContinuation) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", cont);
        fail("bad continuation marker " + std::string(hex) + where + " (expected 0xFFFFFFFF)");
    }
    const auto len = load<int32_t>(head.data() + 4);
    // A zero metadata length after the continuation word is the end-of-stream marker.
    if (len == 0) return -1;
    if (len < 0) fail("negative metadata length" + where);
    // available - 8 cannot wrap, since available >= 8 was checked above.
    if (static_cast<uint64_t>(len) > available - 8)
        fail("truncated message" + where + ": metadata of " + std::to_string(len) +
             " bytes but only " + std::to_string(available - 8) + " remain");
    out.offset = pos;
    out.metadata = head.subspan(8, static_cast<size_t>(len));
    // From here on, every table, string and vector is confined to the metadata bytes.
    FbTable msg = FbTable::root(out.metadata);
    const auto version = msg.scalar<int16_t>(fb::message::kVersion, 0);
    // Stored values are one below the version names: kV4 is 3, so a stored 2 is reported as V3.
    // Both V4 and V5 are accepted.
    if (version < fb::kV4)
        throw ArrowError("unsupported Arrow IPC metadata version V" + std::to_string(version + 1));
    out.header_type = msg.scalar<uint8_t>(fb::message::kHeaderType, 0);
    auto header = msg.table(fb::message::kHeader);
    if (!header) fail("message without header" + where);
    out.header = *header;
    const auto body_len = msg.scalar<int64_t>(fb::message::kBodyLength, 0);
    // What follows the metadata; the body must fit there, and any bytes beyond it are left for the
    // next message.
    const uint64_t after = available - 8 - static_cast<uint64_t>(len);
    if (body_len < 0) fail("negative body length" + where);
    if (static_cast<uint64_t>(body_len) > after)
        fail("truncated message" + where + ": body of " + std::to_string(body_len) +
             " bytes but only " + std::to_string(after) + " remain");
    return body_len;
}

// Reads the message at `pos`; false at the end-of-stream marker or at the end of the input.
bool read_message(std::span<const uint8_t> data, size_t& pos, RawMessage& out) {
    // Callers keep pos <= data.size(), since pos only ever advances past bytes already checked.
    const uint64_t remaining = data.size() - pos;
    if (remaining == 0) return false;
    const int64_t body_len = read_head(data.subspan(pos), remaining, pos, out);
    if (body_len < 0) {
        // Steps over the 8-byte marker, so the position ends past it.
        pos += 8;
        return false;
    }
    // With pos 0, 120 bytes of metadata and a 64-byte body, the body is bytes 128 to 191 and the
    // next message starts at 192.
    const size_t start = pos + 8 + out.metadata.size();
    out.body = data.subspan(start, static_cast<size_t>(body_len));
    pos = start + static_cast<size_t>(body_len);
    return true;
}

// Bytes laid out over pieces, in order.
class Pieces {
  public:
    // The total is summed once; the pieces are not copied, so they must outlive this object.
    explicit Pieces(std::span<const std::span<const uint8_t>> pieces) : pieces_(pieces) {
        for (const auto& p : pieces) size_ += p.size();
    }
    uint64_t size() const { return size_; }
    // Hands bytes [offset, offset + n) to `sink` piece by piece; the range lies within size().
    template <class Sink>
    void each(uint64_t offset, uint64_t n, Sink&& sink) const {
        // Returning before any indexing lets an offset equal to size(), or an empty list of
        // pieces, go untouched.
        if (n == 0) return;
        size_t i = 0;
        while (offset >= pieces_[i].size()) offset -= pieces_[i++].size();
        while (n > 0) {
            // Only the first piece visited starts mid-way; every later one is read from its start.
            const uint64_t k = std::min<uint64_t>(n, pieces_[i].size() - offset);
            sink(pieces_[i].data() + offset, k);
            n -= k;
            offset = 0;
            ++i;
        }
    }

  private:
    std::span<const std::span<const uint8_t>> pieces_;
    uint64_t size_ = 0;
};

// A message body: contiguous, or a range of pieces.
struct Body {
    // flat is used when pieces is null, else the range [start, start + size) of the pieces; size
    // is the body's length in both forms.
    std::span<const uint8_t> flat;
    const Pieces* pieces = nullptr;
    uint64_t start = 0;  // of the body within the pieces
    uint64_t size = 0;

    // Wraps contiguous bytes, such as the body read_message found.
    static Body of(std::span<const uint8_t> bytes) { return {bytes, nullptr, 0, bytes.size()}; }
};

// Walks a record batch's nodes and buffers, copying each buffer into aligned memory.
class BatchDecoder {
  public:
    // A compression table without a codec means LZ4_FRAME, which is rejected. The arena is planned
    // only for uncompressed bodies, because compressed descriptors give compressed sizes rather
    // than the sizes the copies will have.
    BatchDecoder(const FbTable& rb, const Body& body) : rb_(rb), body_(body) {
        nodes_ = rb.vector(fb::record_batch::kNodes, sizeof(fb::FieldNode));
        buffers_ = rb.vector(fb::record_batch::kBuffers, sizeof(fb::BufferDesc));
        if (auto c = rb.table(fb::record_batch::kCompression)) {
            const auto codec =
                c->scalar<int8_t>(fb::body_compression::kCodec, fb::body_compression::kLz4Frame);
            if (codec != fb::body_compression::kZstd)
                throw ArrowError("LZ4_FRAME-compressed Arrow IPC bodies are not supported");
            zstd_ = true;
        }
        if (!zstd_) plan_arena();
    }

    // Each call consumes the next field node, then in order the validity buffer and the type's
    // data buffers, so columns must be decoded in schema order. The node's length must equal the
    // batch's row count.
    Array column(const Field& f, int64_t length) {
        if (next_node_ >= nodes_.count)
            fail("record batch has fewer field nodes than the schema has fields");
        const auto node = load<fb::FieldNode>(rb_.bytes(nodes_.start + 16 * next_node_++));
        if (node.length != length)
            fail("column '" + f.name + "' has " + std::to_string(node.length) +
                 " values in a batch of " + std::to_string(length) + " rows");
        if (node.null_count < 0 || node.null_count > length)
            fail("column '" + f.name + "' has an invalid null count");
        const DataType& t = f.type;
        auto data = std::make_shared<ArrayData>();
        data->type = t;
        data->length = length;

        // Validity.
        const Src validity = buffer(f);
        // One bit per row, rounded up: 10 rows need 2 bytes, 16 rows need 2, and 0 rows need 0.
        const int64_t bitmap_bytes = length / 8 + (length % 8 != 0 ? 1 : 0);
        // The validity buffer is always consumed but read only when the node claims nulls. The
        // count is then recomputed from the bitmap instead of taken from the node, and a bitmap
        // with every bit set is replaced by an empty buffer.
        if (node.null_count > 0) {
            if (validity.size < bitmap_bytes)
                fail("validity bitmap of column '" + f.name + "' is too short");
            Buffer bits = copy(validity, bitmap_bytes);
            data->null_count = length - count_set_bits(bits.data(), length);
            data->buffers.push_back(data->null_count > 0 ? std::move(bits) : Buffer{});
        } else {
            data->buffers.push_back(Buffer{});
        }

        // Checks that the buffer holds `bytes` bytes and appends a copy of exactly that many, so
        // longer buffers such as padded ones are cut.
        auto need = [&](const Src& b, int64_t bytes, const char* what) {
            if (bytes < 0 || b.size < bytes)
                fail(std::string(what) + " buffer of column '" + f.name + "' is too short");
            data->buffers.push_back(copy(b, bytes));
        };
        if (t.id() == Type::Boolean) {
            // Boolean values are packed bits, so they need the same byte count as the bitmap.
            need(buffer(f), bitmap_bytes, "value");
        } else if (t.is_binary_like()) {
            const bool large = t.id() == Type::LargeUtf8 || t.id() == Type::LargeBinary;
            const Src offsets = buffer(f);
            const Src bytes = buffer(f);
            // A zero-row column may come with an empty offsets buffer; one zero offset of 4 or 8
            // bytes is made so that every binary column holds length + 1 offsets.
            if (length == 0 && offsets.size == 0) {
                const int64_t zero = 0;
                data->buffers.push_back(Buffer::copy_of(&zero, large ? 8 : 4));
                data->buffers.push_back(Buffer{});
            } else {
                const int64_t width = large ? 8 : 4;
                // Keeps (length + 1) * width from overflowing: with width 8 the largest accepted
                // length is INT64_MAX / 8 - 1.
                if (length > (std::numeric_limits<int64_t>::max() / width) - 1)
                    fail("column '" + f.name + "' is too long");
                need(offsets, (length + 1) * width, "offsets");
                // The offsets are checked on the copy just appended, which need() made exactly
                // (length + 1) * width bytes long, so the reads stay in bounds; the last offset is
                // the number of data bytes to copy.
                const int64_t end =
                    check_offsets(data->buffers.back().data(), length, large, bytes.size, f.name);
                need(bytes, end, "data");
            }
        } else {
            // Fixed-width types take bit_width / 8 bytes per value. A width of 0 is rejected, as
            // is a length whose byte count would overflow.
            const int64_t width = t.bit_width() / 8;
            if (width <= 0 || length > std::numeric_limits<int64_t>::max() / width)
                fail("column '" + f.name + "' is too long");
            need(buffer(f), length * width, "value");
        }
        return Array(std::move(data));
    }

  private:
    // For 10 rows, one full byte is counted and then only the low 2 bits of the second byte, so
    // bits past the last row never count.
    static int64_t count_set_bits(const uint8_t* bits, int64_t length) {
        int64_t n = 0;
        const int64_t full = length / 8;
        for (int64_t i = 0; i < full; ++i) n += std::popcount(bits[i]);
        if (length % 8 != 0)
            n += std::popcount(static_cast<uint8_t>(bits[full] & ((1u << (length % 8)) - 1)));
        return n;
    }

    // Offsets must start at or after 0, never decrease and stay within the data buffer.
    static int64_t check_offsets(const uint8_t* p, int64_t length, bool large, int64_t data_size,
                                 const std::string& name) {
        // Reads offset i at its width; the caller guarantees length + 1 offsets are present.
        auto at = [&](int64_t i) -> int64_t {
            return large ? load<int64_t>(p + 8 * i) : load<int32_t>(p + 4 * i);
        };
        int64_t prev = at(0);
        if (prev < 0) fail("negative offset in column '" + name + "'");
        for (int64_t i = 1; i <= length; ++i) {
            const int64_t cur = at(i);
            if (cur < prev) fail("decreasing offsets in column '" + name + "'");
            prev = cur;
        }
        // Only the last offset needs this bound, since none before it is larger. It is returned as
        // the data byte count, so any bytes before the first offset are copied too.
        if (prev > data_size) fail("offsets of column '" + name + "' point past its data");
        return prev;
    }

    // A buffer's bytes: contiguous at `flat`, else at `offset` in the body's pieces.
    struct Src {
        // flat is set for a contiguous body or for bytes already joined or decompressed; otherwise
        // offset locates the bytes within the pieces.
        const uint8_t* flat = nullptr;
        uint64_t offset = 0;
        int64_t size = 0;
    };

    Src buffer(const Field& f) {
        if (next_buffer_ >= buffers_.count)
            fail("record batch has too few buffers for column '" + f.name + "'");
        const auto desc = load<fb::BufferDesc>(rb_.bytes(buffers_.start + 16 * next_buffer_++));
        // Checks the offset first and then the length against what remains, so offset + length is
        // never computed and cannot overflow.
        if (desc.offset < 0 || desc.length < 0 || static_cast<uint64_t>(desc.offset) > body_.size ||
            static_cast<uint64_t>(desc.length) > body_.size - static_cast<uint64_t>(desc.offset))
            fail("buffer of column '" + f.name + "' lies outside the message body");
        const auto offset = static_cast<uint64_t>(desc.offset);
        Src raw{nullptr, body_.start + offset, desc.length};
        if (!body_.pieces) raw.flat = body_.flat.data() + offset;
        // Uncompressed or empty buffers are returned without reading; copy() moves their bytes
        // later.
        if (!zstd_ || raw.size == 0) return raw;
        // The zstd frame must be contiguous, so a buffer spread over pieces is first joined into
        // scratch memory.
        if (!raw.flat) {
            auto& joined = scratch_.emplace_back(static_cast<size_t>(raw.size));
            uint8_t* dst = joined.data();
            body_.pieces->each(raw.offset, joined.size(), [&](const uint8_t* p, uint64_t n) {
                std::memcpy(dst, p, n);
                dst += n;
            });
            raw.flat = joined.data();
        }
        // The result points into scratch_, or 8 bytes into the raw frame for a stored buffer.
        // Growing scratch_ moves its inner vectors without reallocating their storage, so earlier
        // pointers stay valid while the decoder lives.
        const auto plain = decompress({raw.flat, static_cast<size_t>(raw.size)}, f);
        return {plain.data(), 0, static_cast<int64_t>(plain.size())};
    }

    // The first `n` bytes of `src` (n <= src.size) in an aligned buffer of their own: carved
    // from the batch's block when it has one, else a fresh one.
    Buffer copy(const Src& src, int64_t n) {
        // Zero or negative counts give an empty Buffer.
        if (n <= 0) return Buffer();
        Buffer out;
        BufferBuilder own;
        uint8_t* dst = nullptr;
        // Uses the arena while it has room, else a fresh builder; the return below picks the
        // builder when it was resized.
        if (arena_ && arena_->fits(n)) {
            out = arena_->carve(n, dst);
        } else {
            own.resize(n);
            dst = own.data();
        }
        // Only uncompressed buffers of a pieced body lack src.flat, and those are copied straight
        // out of the pieces with no intermediate copy.
        if (src.flat || !body_.pieces) {
            std::memcpy(dst, src.flat, static_cast<size_t>(n));
        } else {
            body_.pieces->each(src.offset, static_cast<uint64_t>(n),
                               [&](const uint8_t* p, uint64_t k) {
                                   std::memcpy(dst, p, k);
                                   dst += k;
                               });
        }
        return own.data() ? own.finish() : out;
    }

    // A batch of megabytes is copied into one block rather than a fresh allocation per buffer
    // (see BufferArena). The block holds every buffer the descriptors name, each rounded up to
    // 64 bytes; descriptors that overlap or lie outside the body get no block (they fail later).
    void plan_arena() {
        // 2 << 20 is 2 MiB; smaller batches keep one allocation per buffer.
        constexpr int64_t kMinArena = int64_t{2} << 20;
        int64_t total = 0;
        for (uint64_t i = 0; i < buffers_.count; ++i) {
            const auto desc = load<fb::BufferDesc>(rb_.bytes(buffers_.start + 16 * i));
            // A negative or oversized length gives up on the arena; buffer() reports the fault
            // when the column is decoded.
            if (desc.length < 0 || static_cast<uint64_t>(desc.length) > body_.size) return;
            total += round_up_64(desc.length);
        }
        // The sum may exceed the body only through rounding, at most 64 bytes per buffer; more
        // means descriptors overlap. Three 1 MiB buffers in a 3 MiB body total 3 MiB, above the
        // minimum and within 3 MiB + 192, so one 3 MiB block is made.
        if (total < kMinArena || static_cast<uint64_t>(total) > body_.size + 64 * buffers_.count)
            return;
        arena_.emplace(total);
    }

    // Compressed buffers: 8-byte uncompressed length (-1 = stored as is), then the frame.
    std::span<const uint8_t> decompress(std::span<const uint8_t> raw, const Field& f) {
        if (raw.size() < 8) fail("compressed buffer of column '" + f.name + "' is too short");
        const auto size = load<int64_t>(raw.data());
        // Stored bytes are returned as a view, without a copy.
        if (size == -1) return raw.subspan(8);
        // Trust the declared length only as far as the frame agrees, so a corrupt length cannot
        // trigger a huge allocation.
        const unsigned long long framed = ZSTD_getFrameContentSize(raw.data() + 8, raw.size() - 8);
        // With an unknown content size the declared length is capped at 1024 times the compressed
        // size plus 1 MiB: a 100-byte buffer may declare at most 102,400 + 1,048,576 = 1,150,976
        // bytes.
        if (size < 0 || framed == ZSTD_CONTENTSIZE_ERROR ||
            (framed != ZSTD_CONTENTSIZE_UNKNOWN && framed != static_cast<uint64_t>(size)) ||
            (framed == ZSTD_CONTENTSIZE_UNKNOWN &&
             static_cast<uint64_t>(size) > 1024 * static_cast<uint64_t>(raw.size()) + (1 << 20)))
            fail("compressed buffer of column '" + f.name + "' has an invalid length");
        auto& out = scratch_.emplace_back(static_cast<size_t>(size));
        const size_t got = ZSTD_decompress(out.data(), out.size(), raw.data() + 8, raw.size() - 8);
        // The frame must yield exactly the declared length; fewer bytes are rejected.
        if (ZSTD_isError(got) || got != out.size())
            fail("zstd buffer of column '" + f.name + "' does not decompress");
        return out;
    }

    FbTable rb_;
    Body body_;
    FbTable::Vec nodes_;
    FbTable::Vec buffers_;
    uint64_t next_node_ = 0;
    uint64_t next_buffer_ = 0;
    bool zstd_ = false;
    std::vector<std::vector<uint8_t>> scratch_;
    std::optional<BufferArena> arena_;
};

RecordBatch read_batch(const FbTable& rb, const Body& body, const SchemaPtr& schema) {
    // The row count every column node must match; only as many nodes and buffers as the schema's
    // columns need are consumed.
    const auto length = rb.scalar<int64_t>(fb::record_batch::kLength, 0);
    if (length < 0) fail("negative record batch length");
    BatchDecoder dec(rb, body);
    std::vector<Array> columns;
    columns.reserve(schema->num_fields());
    for (const Field& f : schema->fields()) columns.push_back(dec.column(f, length));
    return RecordBatch::make(schema, std::move(columns), length);
}

[[noreturn]] void unexpected(const RawMessage& m, const char* expected) {
    // Dictionary batches get their own message, since the schema reader rejects dictionary fields
    // as well.
    if (m.header_type == fb::kHeaderDictionaryBatch)
        throw ArrowError("dictionary batches in Arrow IPC streams are not supported");
    fail("expected " + std::string(expected) + " at offset " + std::to_string(m.offset) +
         " but found message type " + std::to_string(m.header_type));
}

}  // namespace

StreamReader::StreamReader(std::span<const uint8_t> data) : data_(data) {
    RawMessage m;
    // The first message must be a schema; empty input and an immediate end-of-stream marker both
    // fail here.
    if (!read_message(data_, pos_, m)) fail("the stream has no schema message");
    if (m.header_type != fb::kHeaderSchema) unexpected(m, "a schema message");
    schema_ = read_schema(m.header);
}

std::optional<RecordBatch> StreamReader::next() {
    // ended_ stays set after the marker, so later calls never read the bytes that follow it.
    if (ended_) return std::nullopt;
    RawMessage m;
    if (!read_message(data_, pos_, m)) {
        ended_ = true;
        return std::nullopt;
    }
    if (m.header_type != fb::kHeaderRecordBatch) unexpected(m, "a record batch message");
    return read_batch(m.header, Body::of(m.body), schema_);
}

StreamContents read_stream(std::span<const uint8_t> data) {
    StreamReader r(data);
    StreamContents out{r.schema(), {}};
    while (auto b = r.next()) out.batches.push_back(std::move(*b));
    return out;
}

SchemaPtr read_schema_message(std::span<const uint8_t> message) {
    size_t pos = 0;
    RawMessage m;
    // Only the first message is read; bytes after it are ignored.
    if (!read_message(message, pos, m)) fail("no schema message");
    if (m.header_type != fb::kHeaderSchema) unexpected(m, "a schema message");
    return read_schema(m.header);
}

RecordBatch read_record_batch_message(std::span<const uint8_t> message, const SchemaPtr& schema) {
    // The schema decides how many columns and which buffers are read, so it cannot be missing.
    if (!schema) throw ArrowError("reading a record batch needs its schema");
    size_t pos = 0;
    RawMessage m;
    if (!read_message(message, pos, m)) fail("no record batch message");
    if (m.header_type != fb::kHeaderRecordBatch) unexpected(m, "a record batch message");
    return read_batch(m.header, Body::of(m.body), schema);
}

namespace {

// The prefix and metadata of the record batch message at the start of `all`, gathered into
// `head` (they are small) so that `m` reads them as from memory; answers the body's length.
int64_t read_batch_head(const Pieces& all, std::vector<uint8_t>& head, RawMessage& m) {
    if (all.size() == 0) fail("no record batch message");
    auto gather = [&](uint64_t n) {
        head.clear();
        all.each(0, n, [&](const uint8_t* p, uint64_t k) { head.insert(head.end(), p, p + k); });
    };
    // Gathers the prefix, then prefix and metadata once the declared length fits the input. When
    // it does not, or is zero or negative, read_head sees only the prefix together with the true
    // total size and reports the fault itself.
    gather(std::min<uint64_t>(8, all.size()));
    if (head.size() == 8) {
        const auto len = load<int32_t>(head.data() + 4);
        if (len > 0 && static_cast<uint64_t>(len) <= all.size() - 8) gather(8 + len);
    }
    // Error offsets are 0 because the message starts at the first piece.
    const int64_t body_len = read_head(head, all.size(), 0, m);
    if (body_len < 0) fail("no record batch message");
    if (m.header_type != fb::kHeaderRecordBatch) unexpected(m, "a record batch message");
    return body_len;
}

}  // namespace

RecordBatch read_record_batch_message(std::span<const std::span<const uint8_t>> pieces,
                                      const SchemaPtr& schema) {
    // A single piece takes the contiguous path, where buffers are addressed directly.
    if (pieces.size() == 1) return read_record_batch_message(pieces[0], schema);
    if (!schema) throw ArrowError("reading a record batch needs its schema");
    const Pieces all(pieces);
    std::vector<uint8_t> head;
    RawMessage m;
    const int64_t body_len = read_batch_head(all, head, m);
    // The body starts after the 8-byte prefix and the metadata, counted over all pieces; `all` and
    // `head` must stay alive through read_batch, which reads from both.
    const Body body{{}, &all, 8 + m.metadata.size(), static_cast<uint64_t>(body_len)};
    return read_batch(m.header, body, schema);
}

int64_t record_batch_message_rows(std::span<const std::span<const uint8_t>> pieces) {
    const Pieces all(pieces);
    std::vector<uint8_t> head;
    RawMessage m;
    read_batch_head(all, head, m);
    // The count comes from the gathered header alone; the body is neither located nor copied,
    // though read_head still checked that its declared length fits the input.
    const auto length = m.header.scalar<int64_t>(fb::record_batch::kLength, 0);
    if (length < 0) fail("negative record batch length");
    return length;
}

}  // namespace brindlepot::arrow::ipc
