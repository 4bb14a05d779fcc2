#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlepot::arrow {

// Signed 128-bit integer: the mantissa of a Decimal128 value.
using int128 = __int128;

enum class Type : uint8_t {
    Boolean,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    Utf8,
    Binary,
    Date32,
    Timestamp,
    Decimal128,
    // Read-only types: produced by the IPC reader for foreign streams (BigQuery Storage Read).
    Date64,
    Time32,
    Time64,
    Decimal256,
    FixedSizeBinary,
    LargeUtf8,
    LargeBinary,
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

// A value type: cheap to copy and compare.
class DataType {
  public:
    DataType() = default;  // Boolean

    static DataType boolean() { return DataType(Type::Boolean); }
    static DataType int8() { return DataType(Type::Int8); }
    static DataType int16() { return DataType(Type::Int16); }
    static DataType int32() { return DataType(Type::Int32); }
    static DataType int64() { return DataType(Type::Int64); }
    static DataType uint8() { return DataType(Type::UInt8); }
    static DataType uint16() { return DataType(Type::UInt16); }
    static DataType uint32() { return DataType(Type::UInt32); }
    static DataType uint64() { return DataType(Type::UInt64); }
    static DataType float32() { return DataType(Type::Float32); }
    static DataType float64() { return DataType(Type::Float64); }
    static DataType utf8() { return DataType(Type::Utf8); }
    static DataType binary() { return DataType(Type::Binary); }
    static DataType date32() { return DataType(Type::Date32); }
    static DataType date64() { return DataType(Type::Date64); }
    static DataType large_utf8() { return DataType(Type::LargeUtf8); }
    static DataType large_binary() { return DataType(Type::LargeBinary); }
    static DataType timestamp(TimeUnit unit, std::optional<std::string> timezone = std::nullopt);
    // Microsecond timestamps: the only kind the engine builds.
    static DataType timestamp_us(std::optional<std::string> timezone = std::nullopt) {
        return timestamp(TimeUnit::Microsecond, std::move(timezone));
    }
    // Time32 takes seconds or milliseconds, Time64 microseconds or nanoseconds.
    static DataType time32(TimeUnit unit);
    static DataType time64(TimeUnit unit);
    // Throws ArrowError unless 1 <= precision <= 38 and scale <= precision.
    static DataType decimal128(int32_t precision, int32_t scale);
    // Throws ArrowError unless 1 <= precision <= 76 and scale <= precision.
    static DataType decimal256(int32_t precision, int32_t scale);
    static DataType fixed_size_binary(int32_t byte_width);

    Type id() const { return id_; }
    TimeUnit unit() const { return unit_; }
    const std::optional<std::string>& timezone() const { return timezone_; }
    int32_t precision() const { return precision_; }
    int32_t scale() const { return scale_; }
    int32_t byte_width_param() const { return byte_width_; }

    // Width in bits of one value for fixed-width types (1 for Boolean); 0 for variable width.
    int bit_width() const;
    // Utf8/Binary (32-bit offsets) or LargeUtf8/LargeBinary (64-bit offsets).
    bool is_binary_like() const;

    // Debug form, e.g. Int64, Timestamp(Microsecond, Some("UTC")), Decimal128(10, 2).
    std::string to_string() const;

    friend bool operator==(const DataType&, const DataType&) = default;

  private:
    explicit DataType(Type id) : id_(id) {}

    Type id_ = Type::Boolean;
    TimeUnit unit_ = TimeUnit::Second;
    std::optional<std::string> timezone_;
    int32_t precision_ = 0;
    int32_t scale_ = 0;
    int32_t byte_width_ = 0;
};

// Ordered key/value pairs (schema and field custom metadata).
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Field {
    Field() = default;
    Field(std::string name, DataType type, bool nullable = true, Metadata metadata = {})
        : name(std::move(name)),
          type(std::move(type)),
          nullable(nullable),
          metadata(std::move(metadata)) {}

    std::string name;
    DataType type;
    bool nullable = true;
    Metadata metadata;

    friend bool operator==(const Field&, const Field&) = default;
};

class Schema {
  public:
    Schema() = default;
    explicit Schema(std::vector<Field> fields, Metadata metadata = {})
        : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

    const std::vector<Field>& fields() const { return fields_; }
    const Field& field(size_t i) const { return fields_.at(i); }
    size_t num_fields() const { return fields_.size(); }
    const Metadata& metadata() const { return metadata_; }
    // Index of the first field with this name, or -1.
    int field_index(std::string_view name) const;

    friend bool operator==(const Schema&, const Schema&) = default;

  private:
    std::vector<Field> fields_;
    Metadata metadata_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

inline SchemaPtr make_schema(std::vector<Field> fields, Metadata metadata = {}) {
    return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

}  // namespace brindlepot::arrow
