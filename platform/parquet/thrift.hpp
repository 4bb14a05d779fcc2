#pragma once
// Thrift compact-protocol encoder, just enough to write Parquet metadata structs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlepot::parquet::thrift {

// Compact-protocol element type codes.
enum class Type : uint8_t {
    BoolTrue = 1,
    BoolFalse = 2,
    Byte = 3,
    I16 = 4,
    I32 = 5,
    I64 = 6,
    Double = 7,
    Binary = 8,
    List = 9,
    Set = 10,
    Map = 11,
    Struct = 12,
};

// Appends compact-protocol bytes to a string. Struct nesting is tracked so that field ids are
// written as deltas from the previous field of the same struct.
class CompactWriter {
  public:
    explicit CompactWriter(std::string& out) : out_(out) { last_ids_.push_back(0); }

    void field_i8(int16_t id, int8_t v);
    void field_i16(int16_t id, int16_t v);
    void field_i32(int16_t id, int32_t v);
    void field_i64(int16_t id, int64_t v);
    void field_bool(int16_t id, bool v);
    void field_binary(int16_t id, std::string_view v);
    // Opens a nested struct field; close it with end_struct().
    void begin_struct_field(int16_t id);
    // Opens a list field whose elements are written with the element calls below.
    void begin_list_field(int16_t id, Type elem, size_t size);
    // Writes the stop byte and returns to the enclosing struct.
    void end_struct();

    // List elements (no field header).
    void elem_i32(int32_t v);
    void elem_i64(int64_t v);
    void elem_binary(std::string_view v);
    // Opens a struct list element; close it with end_struct().
    void begin_struct_elem();

    // Ends the outermost struct (the one a top-level serialization starts implicitly).
    void finish() { out_.push_back(0); }

  private:
    void field_header(int16_t id, Type t);
    void varint(uint64_t v);
    static uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ (v >> 63); }

    std::string& out_;
    std::vector<int16_t> last_ids_;
};

}  // namespace brindlepot::parquet::thrift
