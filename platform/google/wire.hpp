// Protobuf wire format, for the two messages the Storage client handles in wire form: answers to
// ReadRows are read straight from the slices gRPC received (the Arrow batch they carry is never
// copied into a message object), and AppendRows requests are written straight into one slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace brindlepot::google::wire {

using Bytes = std::span<const uint8_t>;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// Reads a message laid out over pieces, in order; every read is checked against the end (of the
// message or of the length-delimited field being read) and throws GoogleError{Invalid} past it.
class PieceReader {
  public:
    explicit PieceReader(std::span<const Bytes> pieces);

    bool at_end() const { return pos_ == end_; }
    uint64_t position() const { return pos_; }

    // The next field's tag: its number and wire type.
    struct Tag {
        uint32_t field = 0;
        uint32_t type = 0;
    };
    Tag tag();
    uint64_t varint();
    // Skips a field's value of wire type `type` (groups are refused).
    void skip(uint32_t type);
    // A length-delimited field's length, checked against what remains.
    uint64_t length();
    // Narrows reading to the next `n` bytes (a nested message); returns the end to restore.
    uint64_t enter(uint64_t n);
    void leave(uint64_t outer_end) { end_ = outer_end; }
    // The next `n` bytes as views into the pieces, appended to `out`.
    void take(uint64_t n, std::vector<Bytes>& out);

  private:
    void need(uint64_t n) const;
    void advance(uint64_t n);

    std::span<const Bytes> pieces_;
    size_t piece_ = 0;  // the piece holding `pos_` (pieces ended before it skipped)
    size_t at_ = 0;     // offset of `pos_` in that piece
    uint64_t pos_ = 0;
    uint64_t end_ = 0;
};

// The serialized Arrow record batch of a ReadRowsResponse (arrow_record_batch = 4 ->
// serialized_record_batch = 1), as views into the answer's pieces; empty when the answer carries
// none. Throws GoogleError{Invalid} for a malformed answer.
void read_rows_batch(std::span<const Bytes> answer, std::vector<Bytes>& out);

// Writes a message into a buffer sized beforehand with the *_size helpers.
class Writer {
  public:
    static size_t varint_size(uint64_t v) {
        size_t n = 1;
        while (v >= 0x80) {
            v >>= 7;
            ++n;
        }
        return n;
    }
    // A length-delimited field of a number below 16.
    static size_t field_size(size_t len) { return 1 + varint_size(len) + len; }

    explicit Writer(uint8_t* out) : p_(out) {}
    void varint(uint64_t v) {
        while (v >= 0x80) {
            *p_++ = static_cast<uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p_++ = static_cast<uint8_t>(v);
    }
    void header(uint32_t field, size_t len) {
        *p_++ = static_cast<uint8_t>(field << 3 | kLen);
        varint(len);
    }
    void bytes(uint32_t field, std::string_view data) {
        header(field, data.size());
        std::memcpy(p_, data.data(), data.size());
        p_ += data.size();
    }
    uint8_t* pos() const { return p_; }

  private:
    uint8_t* p_;
};

}  // namespace brindlepot::google::wire
