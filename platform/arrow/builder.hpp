#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <variant>

#include "platform/arrow/array.hpp"
#include "platform/arrow/buffer.hpp"
#include "platform/arrow/error.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot::arrow {

inline constexpr int64_t kDefaultBuilderCapacity = 1024;

namespace detail {
inline void set_bit(uint8_t* bits, int64_t i) {
    bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}
// Shared bookkeeping of builders: value count, null count and a validity bitmap that is only
// materialised at the first null (batches without nulls never pay for it).
class Validity {
  public:
    bool active() const { return bits_ != nullptr; }
    uint8_t* bits() { return bits_; }
    // Makes room for `capacity` values; new bits are zero.
    void grow(int64_t capacity);
    // Materialises the bitmap with the first `length` values marked present.
    void activate(int64_t length, int64_t capacity);
    // The finished bitmap (empty when no null was appended); resets to inactive.
    Buffer finish(int64_t length);

  private:
    BufferBuilder buf_;
    uint8_t* bits_ = nullptr;
};
}  // namespace detail

// Fixed-width values of type T; kType names the Arrow type family. The concrete DataType
// (timestamp zone, decimal precision and scale) is given at construction.
template <class T, Type kType>
class PrimitiveBuilder {
  public:
    using value_type = T;

    PrimitiveBuilder() : PrimitiveBuilder(default_type()) {}
    // Throws ArrowError when type.id() != kType.
    explicit PrimitiveBuilder(DataType type, int64_t capacity = kDefaultBuilderCapacity);

    const DataType& type() const { return type_; }
    int64_t length() const { return len_; }
    int64_t null_count() const { return nulls_; }

    void reserve(int64_t additional) {
        if (len_ + additional > cap_) grow(len_ + additional);
    }
    void append(T v) {
        if (len_ == cap_) grow(len_ + 1);
        unchecked_append(v);
    }
    // Only after reserve().
    void unchecked_append(T v) {
        data_[len_] = v;
        if (validity_.active()) detail::set_bit(validity_.bits(), len_);
        ++len_;
    }
    void append_null() {
        if (len_ == cap_) grow(len_ + 1);
        if (!validity_.active()) validity_.activate(len_, cap_);
        data_[len_] = T{};
        ++len_;
        ++nulls_;
    }
    void append_values(const T* values, int64_t n) {
        reserve(n);
        std::memcpy(data_ + len_, values, static_cast<size_t>(n) * sizeof(T));
        if (validity_.active())
            for (int64_t i = 0; i < n; ++i) detail::set_bit(validity_.bits(), len_ + i);
        len_ += n;
    }
    // The finished array; the builder is empty afterwards, keeping room for as many values.
    Array finish();

  private:
    static DataType default_type();
    void grow(int64_t min_values);

    DataType type_;
    BufferBuilder values_;
    detail::Validity validity_;
    T* data_ = nullptr;
    int64_t len_ = 0;
    int64_t cap_ = 0;
    int64_t nulls_ = 0;
};

using Int8Builder = PrimitiveBuilder<int8_t, Type::Int8>;
using Int16Builder = PrimitiveBuilder<int16_t, Type::Int16>;
using Int32Builder = PrimitiveBuilder<int32_t, Type::Int32>;
using Int64Builder = PrimitiveBuilder<int64_t, Type::Int64>;
using UInt8Builder = PrimitiveBuilder<uint8_t, Type::UInt8>;
using UInt16Builder = PrimitiveBuilder<uint16_t, Type::UInt16>;
using UInt32Builder = PrimitiveBuilder<uint32_t, Type::UInt32>;
using UInt64Builder = PrimitiveBuilder<uint64_t, Type::UInt64>;
using Float32Builder = PrimitiveBuilder<float, Type::Float32>;
using Float64Builder = PrimitiveBuilder<double, Type::Float64>;
// Days since 1970-01-01.
using Date32Builder = PrimitiveBuilder<int32_t, Type::Date32>;
// Default: microseconds without zone; pass DataType::timestamp_us("UTC") for a zoned column.
using TimestampBuilder = PrimitiveBuilder<int64_t, Type::Timestamp>;
// Mantissas; construct with DataType::decimal128(p, s) (default 38, 0).
using Decimal128Builder = PrimitiveBuilder<int128, Type::Decimal128>;

class BooleanBuilder {
  public:
    BooleanBuilder() : BooleanBuilder(kDefaultBuilderCapacity) {}
    explicit BooleanBuilder(int64_t capacity);

    const DataType& type() const { return type_; }
    int64_t length() const { return len_; }
    int64_t null_count() const { return nulls_; }

    void reserve(int64_t additional) {
        if (len_ + additional > cap_) grow(len_ + additional);
    }
    void append(bool v) {
        if (len_ == cap_) grow(len_ + 1);
        if (v) detail::set_bit(bits_, len_);
        if (validity_.active()) detail::set_bit(validity_.bits(), len_);
        ++len_;
    }
    void append_null() {
        if (len_ == cap_) grow(len_ + 1);
        if (!validity_.active()) validity_.activate(len_, cap_);
        ++len_;
        ++nulls_;
    }
    Array finish();

  private:
    void grow(int64_t min_values);

    DataType type_ = DataType::boolean();
    BufferBuilder values_;
    detail::Validity validity_;
    uint8_t* bits_ = nullptr;
    int64_t len_ = 0;
    int64_t cap_ = 0;
    int64_t nulls_ = 0;
};

// Variable-length values with 32-bit offsets: Utf8 (StringBuilder) or Binary (BinaryBuilder).
// The builder does not validate UTF-8; decoders do.
template <Type kType>
class VarBinaryBuilder {
  public:
    explicit VarBinaryBuilder(int64_t capacity = kDefaultBuilderCapacity,
                              int64_t byte_capacity = 0);

    const DataType& type() const { return type_; }
    int64_t length() const { return len_; }
    int64_t null_count() const { return nulls_; }
    // Value bytes appended so far.
    int64_t value_bytes() const { return bytes_len_; }

    void reserve(int64_t additional_values, int64_t additional_bytes = 0) {
        if (len_ + additional_values > cap_) grow_offsets(len_ + additional_values);
        if (bytes_len_ + additional_bytes > bytes_cap_) grow_bytes(bytes_len_ + additional_bytes);
    }
    // Throws ArrowError when the column would exceed 2^31 - 1 bytes.
    void append(const void* data, size_t size) {
        if (len_ == cap_) grow_offsets(len_ + 1);
        if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max() - bytes_len_))
            throw_overflow();
        const auto n = static_cast<int64_t>(size);
        if (bytes_len_ + n > bytes_cap_) grow_bytes(bytes_len_ + n);
        if (n > 0) std::memcpy(bytes_ + bytes_len_, data, size);
        bytes_len_ += n;
        offsets_[len_ + 1] = static_cast<int32_t>(bytes_len_);
        if (validity_.active()) detail::set_bit(validity_.bits(), len_);
        ++len_;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void append_null() {
        if (len_ == cap_) grow_offsets(len_ + 1);
        if (!validity_.active()) validity_.activate(len_, cap_);
        offsets_[len_ + 1] = static_cast<int32_t>(bytes_len_);
        ++len_;
        ++nulls_;
    }
    Array finish();

  private:
    void grow_offsets(int64_t min_values);
    void grow_bytes(int64_t min_bytes);
    [[noreturn]] static void throw_overflow();

    DataType type_ = kType == Type::Utf8 ? DataType::utf8() : DataType::binary();
    BufferBuilder offsets_buf_;
    BufferBuilder bytes_buf_;
    detail::Validity validity_;
    int32_t* offsets_ = nullptr;
    uint8_t* bytes_ = nullptr;
    int64_t len_ = 0;
    int64_t cap_ = 0;
    int64_t bytes_len_ = 0;
    int64_t bytes_cap_ = 0;
    int64_t nulls_ = 0;
};

using StringBuilder = VarBinaryBuilder<Type::Utf8>;
using BinaryBuilder = VarBinaryBuilder<Type::Binary>;

// A builder chosen at run time from a column's type (decoders keep one per column and dispatch
// once per batch or per column, not per value where they can avoid it).
using AnyBuilder = std::variant<BooleanBuilder, Int8Builder, Int16Builder, Int32Builder,
                                Int64Builder, UInt8Builder, UInt16Builder, UInt32Builder,
                                UInt64Builder, Float32Builder, Float64Builder, StringBuilder,
                                BinaryBuilder, Date32Builder, TimestampBuilder, Decimal128Builder>;

// Throws ArrowError for a type without a builder (the read-only types).
AnyBuilder make_builder(const DataType& type, int64_t capacity = kDefaultBuilderCapacity);
void append_null(AnyBuilder& builder);
int64_t builder_length(const AnyBuilder& builder);
Array finish(AnyBuilder& builder);

}  // namespace brindlepot::arrow
