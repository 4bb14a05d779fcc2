// Compact-protocol bytes for the shapes the footer uses.
#include <gtest/gtest.h>

#include "platform/parquet/thrift.hpp"

using brindlepot::parquet::thrift::CompactWriter;
using brindlepot::parquet::thrift::Type;

namespace {
std::string hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}
}  // namespace

TEST(CompactWriter, Encodings) {
    std::string out;
    CompactWriter w(out);
    w.field_i32(1, 3);       // short form: delta 1, type i32 (5); zigzag(3) = 6
    w.field_i64(3, -1);      // delta 2, type i64 (6); zigzag(-1) = 1
    w.field_bool(4, true);   // delta 1, true is type 1
    w.field_bool(5, false);  // delta 1, false is type 2
    w.field_i32(100, 300);   // long form: type byte, zigzag id 200 (c8 01), zigzag 600 (d8 04)
    w.field_i8(101, -2);     // short form again (delta 1); a byte is raw
    w.field_i16(102, -3);    // i16: zigzag varint
    w.begin_list_field(103, Type::I32, 15);  // long list header: f5 then size
    for (int i = 0; i < 15; ++i) w.elem_i32(0);
    w.begin_struct_field(104);  // nested struct restarts field ids
    w.field_binary(1, "ab");
    w.end_struct();
    w.finish();
    EXPECT_EQ(hex(out),
              "1506"
              "2601"
              "11"
              "12"
              "05c801d804"
              "13fe"
              "1405"
              "19f50f000000000000000000000000000000"
              "1c"
              "1802616200"
              "00");
}
