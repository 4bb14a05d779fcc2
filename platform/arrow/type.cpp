/*
 * Builds and describes the parametrized column types and looks up schema fields. The timestamp,
 * time, decimal and fixed-size binary factories check their parameters, throw ArrowError on bad
 * ones, and then set only the members that kind uses. The other members stay at their defaults,
 * which matters because the defaulted equality compares every member. bit_width and to_string
 * switch over the type id, and Schema finds a field by name with a linear scan.
 */
#include "platform/arrow/type.hpp"

#include <string>

#include "platform/arrow/error.hpp"

namespace brindlepot::arrow {

namespace {
// Gives the unit names used inside to_string's Timestamp, Time32 and Time64 forms.
const char* unit_name(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::Second:
            return "Second";
        case TimeUnit::Millisecond:
            return "Millisecond";
        case TimeUnit::Microsecond:
            return "Microsecond";
        case TimeUnit::Nanosecond:
            return "Nanosecond";
    }
    // Reached only when the unit holds a value that none of the four cases name, such as one cast
    // from a raw byte.
    return "?";
}

// Precision must lie in [1, max_precision], and scale is bounded only from above, so a negative
// scale passes. For example, decimal128(39, 0) throws "Decimal128 precision must be between 1 and
// 38, got 39", and decimal128(10, 12) throws "Decimal128 scale 12 is greater than precision 10".
void check_decimal(const char* name, int32_t precision, int32_t scale, int32_t max_precision) {
    if (precision < 1 || precision > max_precision)
        throw ArrowError(std::string(name) + " precision must be between 1 and " +
                         std::to_string(max_precision) + ", got " + std::to_string(precision));
    if (scale > precision)
        throw ArrowError(std::string(name) + " scale " + std::to_string(scale) +
                         " is greater than precision " + std::to_string(precision));
}
}  // namespace

// Any unit and any timezone string are accepted unchecked; nullopt means no zone and prints as
// None.
DataType DataType::timestamp(TimeUnit unit, std::optional<std::string> timezone) {
    DataType t(Type::Timestamp);
    t.unit_ = unit;
    t.timezone_ = std::move(timezone);
    return t;
}

// Only the two coarser units fit a 32-bit time, so Microsecond and Nanosecond are refused here.
DataType DataType::time32(TimeUnit unit) {
    if (unit != TimeUnit::Second && unit != TimeUnit::Millisecond)
        throw ArrowError("Time32 takes seconds or milliseconds");
    DataType t(Type::Time32);
    t.unit_ = unit;
    return t;
}

// Only the two finer units fit a 64-bit time, so Second and Millisecond are refused here.
DataType DataType::time64(TimeUnit unit) {
    if (unit != TimeUnit::Microsecond && unit != TimeUnit::Nanosecond)
        throw ArrowError("Time64 takes microseconds or nanoseconds");
    DataType t(Type::Time64);
    t.unit_ = unit;
    return t;
}

DataType DataType::decimal128(int32_t precision, int32_t scale) {
    check_decimal("Decimal128", precision, scale, 38);
    DataType t(Type::Decimal128);
    t.precision_ = precision;
    t.scale_ = scale;
    return t;
}

DataType DataType::decimal256(int32_t precision, int32_t scale) {
    check_decimal("Decimal256", precision, scale, 76);
    DataType t(Type::Decimal256);
    t.precision_ = precision;
    t.scale_ = scale;
    return t;
}

// A width of 0 is accepted, and bit_width() then returns 0, the same value it gives the
// variable-width types.
DataType DataType::fixed_size_binary(int32_t byte_width) {
    // The bound keeps bit_width() within int.
    if (byte_width < 0 || byte_width > (1 << 28))
        throw ArrowError("FixedSizeBinary width " + std::to_string(byte_width) +
                         " is out of range");
    DataType t(Type::FixedSizeBinary);
    t.byte_width_ = byte_width;
    return t;
}

// Fixed sizes come from the type id, and FixedSizeBinary is computed from its parameter: a byte
// width of 16 gives 128.
int DataType::bit_width() const {
    switch (id_) {
        case Type::Boolean:
            return 1;
        case Type::Int8:
        case Type::UInt8:
            return 8;
        case Type::Int16:
        case Type::UInt16:
            return 16;
        case Type::Int32:
        case Type::UInt32:
        case Type::Float32:
        case Type::Date32:
        case Type::Time32:
            return 32;
        case Type::Int64:
        case Type::UInt64:
        case Type::Float64:
        case Type::Date64:
        case Type::Time64:
        case Type::Timestamp:
            return 64;
        case Type::Decimal128:
            return 128;
        case Type::Decimal256:
            return 256;
        case Type::FixedSizeBinary:
            return byte_width_ * 8;
        case Type::Utf8:
        case Type::Binary:
        case Type::LargeUtf8:
        case Type::LargeBinary:
            return 0;
    }
    // Reached only for an id outside the enum's named values.
    return 0;
}

bool DataType::is_binary_like() const {
    return id_ == Type::Utf8 || id_ == Type::Binary || id_ == Type::LargeUtf8 ||
           id_ == Type::LargeBinary;
}

// Parametrized types print their parameters. For example, decimal256(40, 5) prints as
// "Decimal256(40, 5)" and time32(Millisecond) as "Time32(Millisecond)".
std::string DataType::to_string() const {
    switch (id_) {
        case Type::Boolean:
            return "Boolean";
        case Type::Int8:
            return "Int8";
        case Type::Int16:
            return "Int16";
        case Type::Int32:
            return "Int32";
        case Type::Int64:
            return "Int64";
        case Type::UInt8:
            return "UInt8";
        case Type::UInt16:
            return "UInt16";
        case Type::UInt32:
            return "UInt32";
        case Type::UInt64:
            return "UInt64";
        case Type::Float32:
            return "Float32";
        case Type::Float64:
            return "Float64";
        case Type::Utf8:
            return "Utf8";
        case Type::Binary:
            return "Binary";
        case Type::Date32:
            return "Date32";
        case Type::Date64:
            return "Date64";
        case Type::LargeUtf8:
            return "LargeUtf8";
        case Type::LargeBinary:
            return "LargeBinary";
        case Type::Timestamp: {
            std::string s = std::string("Timestamp(") + unit_name(unit_) + ", ";
            if (timezone_) {
                s += "Some(\"";
                // Quotes and backslashes in the zone are escaped so the quoted form stays
                // unambiguous: a zone a"b prints as Some("a\"b").
                for (char c : *timezone_) {
                    if (c == '"' || c == '\\') s += '\\';
                    s += c;
                }
                s += "\"))";
            } else {
                s += "None)";
            }
            return s;
        }
        case Type::Time32:
            return std::string("Time32(") + unit_name(unit_) + ")";
        case Type::Time64:
            return std::string("Time64(") + unit_name(unit_) + ")";
        case Type::Decimal128:
            return "Decimal128(" + std::to_string(precision_) + ", " + std::to_string(scale_) + ")";
        case Type::Decimal256:
            return "Decimal256(" + std::to_string(precision_) + ", " + std::to_string(scale_) + ")";
        case Type::FixedSizeBinary:
            return "FixedSizeBinary(" + std::to_string(byte_width_) + ")";
    }
    return "?";
}

// The scan runs in field order, so with duplicate names the first one wins. The index is cast to
// int so that -1 can mean not found.
int Schema::field_index(std::string_view name) const {
    for (size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].name == name) return static_cast<int>(i);
    return -1;
}

}  // namespace brindlepot::arrow
