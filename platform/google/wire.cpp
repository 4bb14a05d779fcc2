/*
 * Implements `PieceReader`, a bounds-checked protobuf wire-format reader over a sequence of byte
 * spans, and `read_rows_batch`, which uses it to find the serialized Arrow batch inside a
 * ReadRowsResponse. `pos_` is the absolute offset, `piece_` and `at_` locate it inside the pieces,
 * and `end_` limits reading to the current message or nested field. `enter` narrows that limit and
 * `leave` restores it. Every read calls `need` before `advance`, so a malformed answer throws
 * `GoogleError{Invalid}` with its byte offset.
 */
#include "platform/google/wire.hpp"

#include <fmt/format.h>

#include "platform/google/error.hpp"

namespace brindlepot::google::wire {

namespace {

[[noreturn]] void malformed(const char* what, uint64_t at) {
    throw GoogleError(ErrorKind::Invalid,
                      fmt::format("malformed ReadRows answer: {} at byte {}", what, at));
}

}  // namespace

PieceReader::PieceReader(std::span<const Bytes> pieces) : pieces_(pieces) {
    // The end starts at the total length. Leading empty pieces are skipped so `piece_` points at a
    // real byte whenever one remains.
    for (const Bytes& p : pieces) end_ += p.size();
    while (piece_ < pieces_.size() && pieces_[piece_].empty()) ++piece_;
}

void PieceReader::need(uint64_t n) const {
    // Compared as `n > end_ - pos_` because `pos_` never passes `end_`; adding `n` to `pos_` could
    // overflow for a length near 2^64.
    if (n > end_ - pos_) malformed("field runs past its end", pos_);
}

void PieceReader::advance(uint64_t n) {
    pos_ += n;
    // Pieces of 3 and 5 bytes, at offset 2, advance(4): 1 byte finishes the first piece, leaving
    // 3, so the position is offset 3 of the second piece.
    while (n > 0) {
        const uint64_t here = pieces_[piece_].size() - at_;
        if (n < here) {
            at_ += n;
            return;
        }
        n -= here;
        ++piece_;
        at_ = 0;
    }
    while (piece_ < pieces_.size() && pieces_[piece_].empty()) ++piece_;
}

uint64_t PieceReader::varint() {
    uint64_t v = 0;
    // At most 10 bytes (shifts 0 through 63). Bits of the tenth byte beyond 64 are dropped by the
    // shift.
    for (int shift = 0; shift < 64; shift += 7) {
        need(1);
        const uint8_t b = pieces_[piece_][at_];
        advance(1);
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) return v;
    }
    malformed("varint longer than 10 bytes", pos_);
}

PieceReader::Tag PieceReader::tag() {
    const uint64_t at = pos_;
    const uint64_t t = varint();
    // Field number 0 is invalid, and numbers above 2^29 − 1 exceed what protobuf allows.
    if (t >> 3 == 0 || t >> 3 > 0x1fffffff) malformed("invalid field number", at);
    return {static_cast<uint32_t>(t >> 3), static_cast<uint32_t>(t & 7)};
}

uint64_t PieceReader::length() {
    const uint64_t n = varint();
    need(n);
    return n;
}

void PieceReader::skip(uint32_t type) {
    switch (type) {
        case kVarint:
            varint();
            return;
        case kFixed64:
            need(8);
            advance(8);
            return;
        case kLen:
            advance(length());
            return;
        case kFixed32:
            need(4);
            advance(4);
            return;
        default:
            // Wire types 3 and 4 (groups), 6 and 7 are refused.
            malformed("unsupported wire type", pos_);
    }
}

// The caller must pass the returned value to `leave` once reading has reached the narrowed end.
uint64_t PieceReader::enter(uint64_t n) {
    need(n);
    const uint64_t outer = end_;
    end_ = pos_ + n;
    return outer;
}

void PieceReader::take(uint64_t n, std::vector<Bytes>& out) {
    need(n);
    uint64_t left = n;
    // Walks copies of the piece position so the spans are collected first; `advance` then moves
    // the real position. Zero-length pieces yield no span.
    size_t piece = piece_, at = at_;
    while (left > 0) {
        const Bytes p = pieces_[piece].subspan(at);
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left, p.size()));
        if (k > 0) out.push_back(p.first(k));
        left -= k;
        ++piece;
        at = 0;
    }
    advance(n);
}

void read_rows_batch(std::span<const Bytes> answer, std::vector<Bytes>& out) {
    constexpr uint32_t kArrowRecordBatch = 4, kSerializedRecordBatch = 1;
    out.clear();
    PieceReader r(answer);
    while (!r.at_end()) {
        const auto t = r.tag();
        // Other fields of the answer, and an `arrow_record_batch` of the wrong wire type, are
        // skipped.
        if (t.field != kArrowRecordBatch || t.type != kLen) {
            r.skip(t.type);
            continue;
        }
        const uint64_t outer = r.enter(r.length());
        while (!r.at_end()) {
            const auto inner = r.tag();
            if (inner.field != kSerializedRecordBatch || inner.type != kLen) {
                r.skip(inner.type);
                continue;
            }
            // A field repeated in the wire form: the last one counts, as in a parsed message.
            out.clear();
            r.take(r.length(), out);
        }
        // The inner loop ran to the narrowed end, so restoring the outer end continues right after
        // this field.
        r.leave(outer);
    }
}

}  // namespace brindlepot::google::wire
