/*
 * Writes Thrift compact-protocol bytes into the caller's string. A field header packs the gap from
 * the previous field id of the same struct together with the type code. last_ids_ is a stack with
 * one entry per open struct: begin_struct_field and begin_struct_elem push onto it, and end_struct
 * pops it, so each begin needs a matching end_struct. Signed integers are zigzagged and then
 * written as varints.
 */
#include "platform/parquet/thrift.hpp"

namespace brindlepot::parquet::thrift {

void CompactWriter::varint(uint64_t v) {
    // Emits 7 bits per byte, low bits first, with the high bit marking that more bytes follow. For
    // example, 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
        out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
}

void CompactWriter::field_header(int16_t id, Type t) {
    int16_t& last = last_ids_.back();
    int delta = id - last;
    // A gap of 1 to 15 fits the high nibble, so with last id 1, I32 field 3 is the single byte
    // 0x25. A zero, negative or larger gap falls back to the type byte followed by the full id as
    // a zigzag varint.
    if (delta > 0 && delta <= 15) {
        out_.push_back(static_cast<char>((delta << 4) | static_cast<uint8_t>(t)));
    } else {
        out_.push_back(static_cast<char>(t));
        varint(zigzag(id));
    }
    // The long form also updates the last id, so the next field's gap is measured from this id.
    last = id;
}

void CompactWriter::field_i8(int16_t id, int8_t v) {
    // A byte is written raw, not as a varint.
    field_header(id, Type::Byte);
    out_.push_back(static_cast<char>(v));
}

void CompactWriter::field_i16(int16_t id, int16_t v) {
    field_header(id, Type::I16);
    varint(zigzag(v));
}

void CompactWriter::field_i32(int16_t id, int32_t v) {
    field_header(id, Type::I32);
    varint(zigzag(v));
}

void CompactWriter::field_i64(int16_t id, int64_t v) {
    field_header(id, Type::I64);
    varint(zigzag(v));
}

void CompactWriter::field_bool(int16_t id, bool v) {
    // Booleans in fields carry their value in the type nibble.
    field_header(id, v ? Type::BoolTrue : Type::BoolFalse);
}

void CompactWriter::field_binary(int16_t id, std::string_view v) {
    field_header(id, Type::Binary);
    elem_binary(v);
}

void CompactWriter::begin_struct_field(int16_t id) {
    field_header(id, Type::Struct);
    last_ids_.push_back(0);
}

void CompactWriter::begin_list_field(int16_t id, Type elem, size_t size) {
    field_header(id, Type::List);
    // Sizes 0 to 14 share one byte with the element type. A size of 15 or more sets the nibble to
    // 0xf and follows it with the size as a varint.
    if (size < 15) {
        out_.push_back(static_cast<char>((size << 4) | static_cast<uint8_t>(elem)));
    } else {
        out_.push_back(static_cast<char>(0xf0 | static_cast<uint8_t>(elem)));
        varint(size);
    }
}

void CompactWriter::end_struct() {
    out_.push_back(0);
    last_ids_.pop_back();
}

void CompactWriter::elem_i32(int32_t v) { varint(zigzag(v)); }

void CompactWriter::elem_i64(int64_t v) { varint(zigzag(v)); }

void CompactWriter::elem_binary(std::string_view v) {
    varint(v.size());
    out_.append(v);
}

void CompactWriter::begin_struct_elem() { last_ids_.push_back(0); }

}  // namespace brindlepot::parquet::thrift
