/*
 * Turns Arrow record batches into a Parquet file. The constructor maps each field to a schema
 * element, a Feed and a ColumnWriter, and builds the footer metadata. write checks each batch and
 * splits it at the row-group limit. write_rows converts values whose Arrow layout differs from
 * PLAIN and hands them to the column writers. flush_row_group emits each column's encoded chunk
 * and records its offsets, which come from offset_. close writes the last group, the serialized
 * metadata, its length and the magic.
 */
#include "platform/parquet/writer.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/arrow/error.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::parquet {

namespace {

using arrow::DataType;
using arrow::Type;

// emit(kMagic) builds a std::string from the array and stops at the terminating NUL, so 4 bytes
// are written. close appends the same 4 bytes explicitly.
constexpr char kMagic[] = "PAR1";

// How a column's Arrow values reach the Parquet column writer.
enum class Feed {
    // Bools pass the Arrow bit-packed buffer and the slice start unchanged.
    Bool,
    Direct,         // values already in their PLAIN layout
    WidenSigned,    // int8/int16 to int32
    WidenUnsigned,  // uint8/uint16 to int32
    Time32Seconds,  // seconds to milliseconds
    // Seconds are multiplied by 1000 into int64, with an overflow check.
    TimestampSeconds,
    Date64,   // milliseconds to days
    Decimal,  // little-endian two's complement to big-endian fixed length
    // Both Bytes feeds pass the offsets buffer (int32 or int64) and the data buffer as they are.
    Bytes32,
    Bytes64,
};

// For example, precision 9 gives ceil((9 * 3.32 + 1) / 8) = ceil(3.86) = 4 bytes, and precision 38
// gives 16.
int32_t decimal_bytes(int32_t precision) {
    // Smallest width whose signed range holds 10^precision - 1.
    return static_cast<int32_t>(std::ceil((precision * std::log2(10.0) + 1) / 8));
}

}  // namespace

// Fields that a mapping leaves alone keep their defaults: the Direct feed and StatsOrder::None.
struct FileWriter::Column {
    Feed feed = Feed::Direct;
    size_t width = 0;     // PLAIN width of one value (fixed-width feeds)
    size_t in_width = 0;  // Arrow width of one value (Decimal)
    SchemaElement element;
    // The statistics ordering handed to the ColumnWriter.
    StatsOrder order = StatsOrder::None;
    std::unique_ptr<ColumnWriter> writer;
    // Reused across write_rows calls to hold one slice's converted values.
    std::string scratch;
};

namespace {

// Fills the Parquet schema element and the feed for one Arrow field; throws for types without a
// mapping here.
void map_field(const arrow::Field& f, FileWriter::Column& c) {
    // Float, Double, Date32, FixedSizeBinary and the non-second times and timestamps keep the
    // default Direct feed. Their Arrow buffer is passed through with c.width.
    SchemaElement& e = c.element;
    e.name = f.name;
    e.repetition = f.nullable ? Repetition::Optional : Repetition::Required;
    const DataType& t = f.type;
    auto integer = [&](PhysicalType pt, int8_t bits, bool is_signed, ConvertedType ct,
                       StatsOrder order, Feed feed) {
        e.type = pt;
        e.logical_type = LogicalType{LogicalType::Kind::Integer};
        e.logical_type->bit_width = bits;
        e.logical_type->is_signed = is_signed;
        e.converted_type = ct;
        c.order = order;
        c.feed = feed;
        // The width follows the physical type, not the Arrow type: int8 gets width 4, and its
        // values are widened before they are written.
        c.width = pt == PhysicalType::Int32 ? 4 : 8;
    };
    // Leaves the feed alone, so only seconds need an override. Nanos and non-UTC timestamps get no
    // converted type.
    auto timestamp = [&](TimeUnit unit, bool utc) {
        e.type = PhysicalType::Int64;
        e.logical_type = LogicalType{LogicalType::Kind::Timestamp};
        e.logical_type->adjusted_to_utc = utc;
        e.logical_type->unit = unit;
        // The legacy annotations only describe instants (UTC-adjusted) in millis or micros.
        if (utc && unit == TimeUnit::Millis) e.converted_type = ConvertedType::TimestampMillis;
        if (utc && unit == TimeUnit::Micros) e.converted_type = ConvertedType::TimestampMicros;
        c.order = StatsOrder::Signed64;
        c.width = 8;
    };
    switch (t.id()) {
        case Type::Boolean:
            e.type = PhysicalType::Boolean;
            c.feed = Feed::Bool;
            c.order = StatsOrder::Bool;
            return;
        case Type::Int8:
            return integer(PhysicalType::Int32, 8, true, ConvertedType::Int8, StatsOrder::Signed32,
                           Feed::WidenSigned);
        case Type::Int16:
            return integer(PhysicalType::Int32, 16, true, ConvertedType::Int16,
                           StatsOrder::Signed32, Feed::WidenSigned);
        case Type::Int32:
            return integer(PhysicalType::Int32, 32, true, ConvertedType::Int32,
                           StatsOrder::Signed32, Feed::Direct);
        case Type::Int64:
            return integer(PhysicalType::Int64, 64, true, ConvertedType::Int64,
                           StatsOrder::Signed64, Feed::Direct);
        case Type::UInt8:
            return integer(PhysicalType::Int32, 8, false, ConvertedType::Uint8,
                           StatsOrder::Unsigned32, Feed::WidenUnsigned);
        case Type::UInt16:
            return integer(PhysicalType::Int32, 16, false, ConvertedType::Uint16,
                           StatsOrder::Unsigned32, Feed::WidenUnsigned);
        case Type::UInt32:
            return integer(PhysicalType::Int32, 32, false, ConvertedType::Uint32,
                           StatsOrder::Unsigned32, Feed::Direct);
        case Type::UInt64:
            return integer(PhysicalType::Int64, 64, false, ConvertedType::Uint64,
                           StatsOrder::Unsigned64, Feed::Direct);
        case Type::Float32:
            e.type = PhysicalType::Float;
            c.order = StatsOrder::Float;
            c.width = 4;
            return;
        case Type::Float64:
            e.type = PhysicalType::Double;
            c.order = StatsOrder::Double;
            c.width = 8;
            return;
        case Type::Utf8:
        case Type::LargeUtf8:
            e.type = PhysicalType::ByteArray;
            e.logical_type = LogicalType{LogicalType::Kind::String};
            e.converted_type = ConvertedType::Utf8;
            c.feed = t.id() == Type::Utf8 ? Feed::Bytes32 : Feed::Bytes64;
            return;
        case Type::Binary:
        case Type::LargeBinary:
            e.type = PhysicalType::ByteArray;
            c.feed = t.id() == Type::Binary ? Feed::Bytes32 : Feed::Bytes64;
            return;
        case Type::Date32:
        case Type::Date64:
            e.type = PhysicalType::Int32;
            e.logical_type = LogicalType{LogicalType::Kind::Date};
            e.converted_type = ConvertedType::Date;
            c.order = StatsOrder::Signed32;
            c.width = 4;
            c.feed = t.id() == Type::Date32 ? Feed::Direct : Feed::Date64;
            return;
        case Type::Timestamp: {
            // Any timezone at all counts as UTC-adjusted, whichever zone it names.
            bool utc = t.timezone().has_value();
            switch (t.unit()) {
                case arrow::TimeUnit::Second:
                    // Parquet has no seconds unit: stored as milliseconds.
                    timestamp(TimeUnit::Millis, utc);
                    c.feed = Feed::TimestampSeconds;
                    return;
                case arrow::TimeUnit::Millisecond:
                    return timestamp(TimeUnit::Millis, utc);
                case arrow::TimeUnit::Microsecond:
                    return timestamp(TimeUnit::Micros, utc);
                case arrow::TimeUnit::Nanosecond:
                    return timestamp(TimeUnit::Nanos, utc);
            }
            // Reached only for a unit the inner switch does not list; it falls through to the
            // throw below.
            break;
        }
        case Type::Time32:
        case Type::Time64: {
            e.logical_type = LogicalType{LogicalType::Kind::Time};
            // As Arrow writes times: the legacy TIME_* annotations imply UTC adjustment.
            e.logical_type->adjusted_to_utc = true;
            if (t.id() == Type::Time32) {
                e.type = PhysicalType::Int32;
                e.logical_type->unit = TimeUnit::Millis;
                e.converted_type = ConvertedType::TimeMillis;
                c.order = StatsOrder::Signed32;
                c.width = 4;
                // Time32 in milliseconds keeps the Direct feed; seconds are scaled.
                if (t.unit() == arrow::TimeUnit::Second) c.feed = Feed::Time32Seconds;
            } else {
                e.type = PhysicalType::Int64;
                bool micros = t.unit() == arrow::TimeUnit::Microsecond;
                // Every Time64 unit other than microseconds is written as nanos.
                e.logical_type->unit = micros ? TimeUnit::Micros : TimeUnit::Nanos;
                if (micros) e.converted_type = ConvertedType::TimeMicros;
                c.order = StatsOrder::Signed64;
                c.width = 8;
            }
            return;
        }
        case Type::Decimal128:
        case Type::Decimal256: {
            int32_t len = decimal_bytes(t.precision());
            e.type = PhysicalType::FixedLenByteArray;
            e.type_length = len;
            e.logical_type = LogicalType{LogicalType::Kind::Decimal};
            e.logical_type->precision = t.precision();
            e.logical_type->scale = t.scale();
            e.converted_type = ConvertedType::Decimal;
            e.precision = t.precision();
            e.scale = t.scale();
            c.order = StatsOrder::SignedBigEndian;
            c.feed = Feed::Decimal;
            c.width = static_cast<size_t>(len);
            // The Arrow storage width, from which write_rows takes the low c.width bytes.
            c.in_width = t.id() == Type::Decimal128 ? 16 : 32;
            return;
        }
        case Type::FixedSizeBinary:
            e.type = PhysicalType::FixedLenByteArray;
            e.type_length = t.byte_width_param();
            // Stored as is: the Direct feed with the Arrow byte width.
            c.width = static_cast<size_t>(t.byte_width_param());
            return;
    }
    // Reached by every type id without a case, and by the timestamp break above.
    throw ParquetError("column '" + f.name + "': Arrow type " + t.to_string() +
                       " has no Parquet mapping");
}

}  // namespace

FileWriter::FileWriter(OutputStream& out, arrow::SchemaPtr schema, WriterOptions options)
    : out_(out), schema_(std::move(schema)), options_(std::move(options)) {
    if (!schema_) throw ParquetError("no schema given");
    // The limit must be positive, or the loop in write could never complete a group.
    if (options_.max_row_group_rows <= 0) throw ParquetError("row group size must be positive");
    // schema[0] is the root, whose num_children is the field count. The leaf elements follow it in
    // field order.
    SchemaElement root;
    root.name = "schema";
    root.num_children = static_cast<int32_t>(schema_->num_fields());
    meta_.schema.push_back(root);
    for (const auto& f : schema_->fields()) {
        auto c = std::make_unique<Column>();
        map_field(f, *c);
        // Every case in map_field that returns sets element.type, so the dereference has a value.
        // type_length is 0 except for fixed-length arrays.
        c->writer = std::make_unique<ColumnWriter>(
            *c->element.type, f.nullable, c->element.type_length.value_or(0), c->order,
            options_.codec, options_.zstd_level, options_.page);
        meta_.schema.push_back(c->element);
        columns_.push_back(std::move(c));
    }
    std::string message;
    try {
        // An encoding failure is rethrown as ParquetError, so callers only have to catch one error
        // type.
        message = arrow::ipc::serialize_schema(*schema_);
    } catch (const arrow::ArrowError& e) {
        throw ParquetError(std::string("cannot encode the Arrow schema: ") + e.what());
    }
    meta_.key_value_metadata.push_back({"ARROW:schema", text::base64_encode(message)});
    meta_.created_by = options_.created_by;
}

FileWriter::~FileWriter() = default;

size_t FileWriter::buffered_bytes() const {
    size_t n = 0;
    // The sum over the columns' open chunks. It drops back as flush_row_group finishes each chunk.
    for (const auto& c : columns_) n += c->writer->buffered_bytes();
    return n;
}

void FileWriter::write(const arrow::RecordBatch& batch) {
    if (closed_) throw ParquetError("write after close");
    // All checks run before any row is buffered, so a rejected batch leaves the open row group
    // unchanged.
    if (batch.num_columns() != columns_.size()) {
        throw ParquetError("batch has " + std::to_string(batch.num_columns()) +
                           " columns, the file schema " + std::to_string(columns_.size()));
    }
    for (size_t i = 0; i < columns_.size(); ++i) {
        const arrow::Field& f = schema_->field(i);
        const arrow::Array& a = batch.column(i);
        // Types must match exactly; for example, int32 is not accepted for an int64 field.
        if (!(a.type() == f.type)) {
            throw ParquetError("column '" + f.name + "' has type " + a.type().to_string() +
                               ", the file schema " + f.type.to_string());
        }
        if (a.length() != batch.num_rows()) {
            throw ParquetError("column '" + f.name + "' length differs from the batch's rows");
        }
        if (!f.nullable && a.null_count() > 0) {
            throw ParquetError("column '" + f.name + "' is not nullable but holds nulls");
        }
    }
    int64_t start = 0, rows = batch.num_rows();
    while (start < rows) {
        // Takes the smaller of the rows left in the batch and the room left in the open group.
        // With a limit of 1000, 900 buffered rows and a 250-row batch, the first slice is 100 rows
        // and flushes the group, and the next 150 rows start a new one. A batch with no rows does
        // nothing.
        int64_t k = std::min(rows - start, options_.max_row_group_rows - group_rows_);
        write_rows(batch, start, k);
        start += k;
        if (group_rows_ >= options_.max_row_group_rows) flush_row_group();
    }
}

void FileWriter::write_rows(const arrow::RecordBatch& batch, int64_t start, int64_t n) {
    for (size_t i = 0; i < columns_.size(); ++i) {
        Column& c = *columns_[i];
        const arrow::Array& a = batch.column(i);
        // Carries the slice start, so is_valid is asked with indexes relative to the slice, as in
        // the TimestampSeconds case.
        Validity valid{a.validity(), start};
        ColumnWriter& w = *c.writer;
        // Buffer 1 holds the values, or the offsets for the Bytes feeds. It is null when the array
        // has a single buffer.
        const uint8_t* values = a.buffers().size() > 1 ? a.buffers()[1].data() : nullptr;
        switch (c.feed) {
            case Feed::Bool:
                w.append_bools(values, start, n, valid);
                break;
            case Feed::Direct:
                w.append_fixed(values + start * c.width, c.width, n, valid);
                break;
            case Feed::WidenSigned:
            case Feed::WidenUnsigned: {
                // Resized for each slice: 4 bytes per row, as an int32.
                c.scratch.resize(n * 4);
                int32_t* dst = reinterpret_cast<int32_t*>(c.scratch.data());
                // The bit width picks the int8 or int16 reads; for example, uint16 has 2 bytes and
                // is zero-extended.
                int bytes = a.type().bit_width() / 8;
                for (int64_t j = 0; j < n; ++j) {
                    int64_t r = start + j;
                    if (c.feed == Feed::WidenSigned) {
                        dst[j] = bytes == 1 ? a.value<int8_t>(r) : a.value<int16_t>(r);
                    } else {
                        dst[j] = bytes == 1 ? a.value<uint8_t>(r) : a.value<uint16_t>(r);
                    }
                }
                w.append_fixed(reinterpret_cast<const uint8_t*>(dst), 4, n, valid);
                break;
            }
            case Feed::Time32Seconds: {
                c.scratch.resize(n * 4);
                int32_t* dst = reinterpret_cast<int32_t*>(c.scratch.data());
                for (int64_t j = 0; j < n; ++j) {
                    // Wrapping arithmetic: null slots may hold anything; real times of day
                    // (below 86400 s) never wrap.
                    uint32_t v = static_cast<uint32_t>(a.value<int32_t>(start + j));
                    dst[j] = static_cast<int32_t>(v * 1000u);
                }
                w.append_fixed(reinterpret_cast<const uint8_t*>(dst), 4, n, valid);
                break;
            }
            case Feed::TimestampSeconds: {
                c.scratch.resize(n * 8);
                int64_t* dst = reinterpret_cast<int64_t*>(c.scratch.data());
                for (int64_t j = 0; j < n; ++j) {
                    int64_t v = a.value<int64_t>(start + j);
                    // Only a non-null value that overflows is an error. A null slot's garbage is
                    // replaced by 0.
                    if (__builtin_mul_overflow(v, int64_t{1000}, &dst[j])) {
                        if (valid.is_valid(j)) {
                            throw ParquetError("column '" + c.element.name +
                                               "': timestamp out of range for milliseconds");
                        }
                        dst[j] = 0;
                    }
                }
                w.append_fixed(reinterpret_cast<const uint8_t*>(dst), 8, n, valid);
                break;
            }
            case Feed::Date64: {
                c.scratch.resize(n * 4);
                int32_t* dst = reinterpret_cast<int32_t*>(c.scratch.data());
                for (int64_t j = 0; j < n; ++j) {
                    int64_t ms = a.value<int64_t>(start + j);
                    // Division that rounds toward negative infinity. For example, -1 ms gives 0 -
                    // 1 = -1 day, and -86400000 ms gives exactly -1.
                    int64_t days = ms / 86400000 - (ms % 86400000 < 0 ? 1 : 0);
                    dst[j] = static_cast<int32_t>(days);
                }
                w.append_fixed(reinterpret_cast<const uint8_t*>(dst), 4, n, valid);
                break;
            }
            case Feed::Decimal: {
                c.scratch.resize(n * c.width);
                uint8_t* dst = reinterpret_cast<uint8_t*>(c.scratch.data());
                // Arrow stores each decimal in in_width bytes, little-endian, starting at the
                // slice's first row.
                const uint8_t* src = values + start * c.in_width;
                for (int64_t j = 0; j < n; ++j) {
                    const uint8_t* s = src + j * c.in_width;
                    uint8_t* d = dst + j * c.width;
                    // Reverses the low c.width bytes into big-endian order. For precision 9 that
                    // is 4 bytes from each 16-byte value: d = s[3], s[2], s[1], s[0].
                    for (size_t b = 0; b < c.width; ++b) d[b] = s[c.width - 1 - b];
                }
                w.append_fixed(dst, c.width, n, valid);
                break;
            }
            case Feed::Bytes32:
                // The offsets are shifted to the slice start, while the data buffer is passed
                // whole, since the offsets point into it.
                w.append_byte_arrays(a.buffers()[1].data_as<int32_t>() + start,
                                     a.buffers()[2].data(), n, valid);
                break;
            case Feed::Bytes64:
                w.append_byte_arrays(a.buffers()[1].data_as<int64_t>() + start,
                                     a.buffers()[2].data(), n, valid);
                break;
        }
    }
    // Counted only after every column took the slice. A throw part way through leaves these
    // counters unchanged.
    group_rows_ += n;
    total_rows_ += n;
}

void FileWriter::emit(const std::string& bytes) {
    out_.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // offset_ is the position of the next byte in the file, which the row-group and chunk offsets
    // rely on.
    offset_ += static_cast<int64_t>(bytes.size());
}

void FileWriter::flush_row_group() {
    // An empty group writes nothing, so close after an exact multiple of the limit adds no empty
    // group.
    if (group_rows_ == 0) return;
    // The magic goes out with the first row group, so nothing is written before then.
    if (offset_ == 0) emit(kMagic);
    RowGroup rg;
    rg.num_rows = group_rows_;
    rg.file_offset = offset_;
    // Counts the groups already written, so the first group has ordinal 0.
    rg.ordinal = static_cast<int16_t>(meta_.row_groups.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
        ColumnWriter::Chunk chunk = columns_[i]->writer->finish_chunk();
        chunk.meta.path_in_schema = {columns_[i]->element.name};
        // Taken before this chunk's pieces are emitted, so it is the file position of the chunk's
        // first byte.
        chunk.meta.data_page_offset = offset_;
        rg.total_byte_size += chunk.meta.total_uncompressed_size;
        rg.total_compressed_size += chunk.meta.total_compressed_size;
        // Each column's chunk is written in full before the next, so the columns are contiguous in
        // schema order.
        for (const auto& piece : chunk.pieces) emit(piece);
        rg.columns.push_back(std::move(chunk.meta));
    }
    meta_.row_groups.push_back(std::move(rg));
    meta_.num_rows += group_rows_;
    group_rows_ = 0;
}

void FileWriter::close() {
    // Repeated calls return at once.
    if (closed_) return;
    flush_row_group();
    // A file without rows gets its leading magic here.
    if (offset_ == 0) emit(kMagic);
    std::string footer;
    serialize(meta_, footer);
    // The footer's length is written as a little-endian uint32, followed by the magic. This length
    // does not include those 8 trailing bytes.
    uint32_t len = static_cast<uint32_t>(footer.size());
    char le[4] = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                  static_cast<char>(len >> 24)};
    footer.append(le, 4);
    footer.append(kMagic, 4);
    emit(footer);
    // Set only after the footer was handed to the output. If the output throws, closed_ stays
    // false.
    closed_ = true;
}

}  // namespace brindlepot::parquet
