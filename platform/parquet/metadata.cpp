/*
 * Serializes data page headers and the file footer with the Thrift compact protocol, using the
 * field ids of the Parquet Thrift definitions. Each public serialize() overload builds a
 * CompactWriter over `out` and writes its top-level fields in rising id order. The helpers write
 * nested structs, opening each with begin_struct_field or begin_struct_elem and closing it with
 * end_struct in the same helper. Optional fields are written only when their std::optional holds a
 * value.
 */
#include "platform/parquet/metadata.hpp"

#include "platform/parquet/thrift.hpp"

namespace brindlepot::parquet {

namespace {

using thrift::CompactWriter;
using thrift::Type;

// PageType value of a v1 data page, the only page type written.
constexpr int32_t kDataPage = 0;

void write_empty_struct_field(CompactWriter& w, int16_t id) {
    w.begin_struct_field(id);
    w.end_struct();
}

// Writes one member of the LogicalType union inside a struct the caller has opened: 1 string, 5
// decimal, 6 date, 7 time, 8 timestamp, 10 integer.
void write_logical_type(CompactWriter& w, const LogicalType& lt) {
    switch (lt.kind) {
        case LogicalType::Kind::String:
            write_empty_struct_field(w, 1);
            break;
        case LogicalType::Kind::Decimal:
            w.begin_struct_field(5);
            w.field_i32(1, lt.scale);
            w.field_i32(2, lt.precision);
            w.end_struct();
            break;
        case LogicalType::Kind::Date:
            write_empty_struct_field(w, 6);
            break;
        case LogicalType::Kind::Time:
        case LogicalType::Kind::Timestamp:
            w.begin_struct_field(lt.kind == LogicalType::Kind::Time ? 7 : 8);
            w.field_bool(1, lt.adjusted_to_utc);
            // The unit is itself a union of empty structs: 1 millis, 2 micros, 3 nanos.
            w.begin_struct_field(2);  // TimeUnit union
            write_empty_struct_field(w, lt.unit == TimeUnit::Millis   ? 1
                                        : lt.unit == TimeUnit::Micros ? 2
                                                                      : 3);
            w.end_struct();
            w.end_struct();
            break;
        case LogicalType::Kind::Integer:
            w.begin_struct_field(10);
            w.field_i8(1, lt.bit_width);
            w.field_bool(2, lt.is_signed);
            w.end_struct();
            break;
    }
}

// The name is the only field written every time; an element without a type, such as the root
// group, leaves field 1 out.
void write_schema_element(CompactWriter& w, const SchemaElement& e) {
    w.begin_struct_elem();
    if (e.type) w.field_i32(1, static_cast<int32_t>(*e.type));
    if (e.type_length) w.field_i32(2, *e.type_length);
    if (e.repetition) w.field_i32(3, static_cast<int32_t>(*e.repetition));
    w.field_binary(4, e.name);
    if (e.num_children) w.field_i32(5, *e.num_children);
    if (e.converted_type) w.field_i32(6, static_cast<int32_t>(*e.converted_type));
    if (e.scale) w.field_i32(7, *e.scale);
    if (e.precision) w.field_i32(8, *e.precision);
    if (e.logical_type) {
        w.begin_struct_field(10);
        write_logical_type(w, *e.logical_type);
        w.end_struct();
    }
    w.end_struct();
}

void write_statistics(CompactWriter& w, int16_t id, const Statistics& s) {
    w.begin_struct_field(id);
    // Field 3 is null_count; 5 and 6 are max_value and min_value, whose bytes come from
    // finish_chunk's encoding of the bounds.
    if (s.null_count) w.field_i64(3, *s.null_count);
    if (s.max_value) w.field_binary(5, *s.max_value);
    if (s.min_value) w.field_binary(6, *s.min_value);
    w.end_struct();
}

void write_column_chunk(CompactWriter& w, const ColumnMetaData& c) {
    w.begin_struct_elem();
    w.field_i64(2, 0);  // file_offset: no metadata is stored outside the footer
    // Field 3 is the ColumnMetaData struct nested inside the ColumnChunk, hence the two end_struct
    // calls at the end.
    w.begin_struct_field(3);
    w.field_i32(1, static_cast<int32_t>(c.type));
    w.begin_list_field(2, Type::I32, c.encodings.size());
    for (Encoding e : c.encodings) w.elem_i32(static_cast<int32_t>(e));
    w.begin_list_field(3, Type::Binary, c.path_in_schema.size());
    for (const auto& p : c.path_in_schema) w.elem_binary(p);
    w.field_i32(4, static_cast<int32_t>(c.codec));
    w.field_i64(5, c.num_values);
    w.field_i64(6, c.total_uncompressed_size);
    w.field_i64(7, c.total_compressed_size);
    // ColumnWriter does not set this; the value comes from whoever fills in the metadata.
    w.field_i64(9, c.data_page_offset);
    if (c.statistics) write_statistics(w, 12, *c.statistics);
    w.end_struct();
    w.end_struct();
}

}  // namespace

void serialize(const PageHeader& h, std::string& out) {
    CompactWriter w(out);
    w.field_i32(1, kDataPage);
    w.field_i32(2, h.uncompressed_page_size);
    w.field_i32(3, h.compressed_page_size);
    w.begin_struct_field(5);
    w.field_i32(1, h.data_page.num_values);
    w.field_i32(2, static_cast<int32_t>(h.data_page.encoding));
    // The level encodings are named even for a required column, which writes no levels.
    w.field_i32(3, static_cast<int32_t>(Encoding::Rle));  // definition levels
    w.field_i32(4, static_cast<int32_t>(Encoding::Rle));  // repetition levels (none written)
    w.end_struct();
    w.finish();
}

void serialize(const FileMetaData& m, std::string& out) {
    CompactWriter w(out);
    w.field_i32(1, m.version);
    w.begin_list_field(2, Type::Struct, m.schema.size());
    for (const auto& e : m.schema) write_schema_element(w, e);
    w.field_i64(3, m.num_rows);
    w.begin_list_field(4, Type::Struct, m.row_groups.size());
    for (const auto& rg : m.row_groups) {
        w.begin_struct_elem();
        w.begin_list_field(1, Type::Struct, rg.columns.size());
        for (const auto& c : rg.columns) write_column_chunk(w, c);
        w.field_i64(2, rg.total_byte_size);
        w.field_i64(3, rg.num_rows);
        w.field_i64(5, rg.file_offset);
        w.field_i64(6, rg.total_compressed_size);
        w.field_i16(7, rg.ordinal);
        w.end_struct();
    }
    // Field 5 is left out entirely when there are no key-value pairs.
    if (!m.key_value_metadata.empty()) {
        w.begin_list_field(5, Type::Struct, m.key_value_metadata.size());
        for (const auto& kv : m.key_value_metadata) {
            w.begin_struct_elem();
            w.field_binary(1, kv.key);
            w.field_binary(2, kv.value);
            w.end_struct();
        }
    }
    w.field_binary(6, m.created_by);
    // column_orders: every leaf uses the order its logical type defines.
    size_t leaves = m.schema.empty() ? 0 : m.schema.size() - 1;
    w.begin_list_field(7, Type::Struct, leaves);
    for (size_t i = 0; i < leaves; ++i) {
        w.begin_struct_elem();
        write_empty_struct_field(w, 1);
        w.end_struct();
    }
    w.finish();
}

}  // namespace brindlepot::parquet
