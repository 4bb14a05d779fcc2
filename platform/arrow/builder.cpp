/*
 * Implements the column builders. Each keeps raw pointers and counts into one or more
 * BufferBuilders, writes values in place and calls grow only when the count reaches the capacity
 * it last computed. Validity keeps the null bitmap lazily: it is activated at the first null, with
 * all earlier values marked present. finish() trims each buffer to its used length and wraps the
 * buffers, validity first, into an Array. It then resets the counts and regrows to the previous
 * length. AnyBuilder picks a builder from a DataType and dispatches to it through std::visit.
 */
#include "platform/arrow/builder.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace brindlepot::arrow {

namespace detail {

void Validity::grow(int64_t capacity) {
    // Growth only: a request that already fits in the current byte count returns without touching
    // bits_.
    const int64_t old = buf_.size();
    const int64_t bytes = (capacity + 7) / 8;
    if (bytes <= old) return;
    // resize leaves new bytes uninitialised, so they are cleared here; a slot whose bit stays 0
    // reads as null. The cached pointer is refreshed because resize may move the block.
    buf_.resize(bytes);
    std::memset(buf_.data() + old, 0, static_cast<size_t>(bytes - old));
    bits_ = buf_.data();
}

void Validity::activate(int64_t length, int64_t capacity) {
    // Sizing restarts from zero bytes so that grow zeroes the whole bitmap; then the first length
    // bits are set. For length 13, byte 0 is filled with 0xFF and bits 8 to 12 are set one by one.
    buf_.resize(0);
    grow(std::max(capacity, length));
    bits_ = buf_.data();
    std::memset(bits_, 0xFF, static_cast<size_t>(length / 8));
    for (int64_t i = length / 8 * 8; i < length; ++i) set_bit(bits_, i);
}

Buffer Validity::finish(int64_t length) {
    // A builder that never saw a null returns an empty Buffer, matching a null_count of 0.
    if (bits_ == nullptr) return Buffer{};
    // Trims to whole bytes for length values, so 13 values keep 2 bytes. Clearing bits_ makes
    // active() false, so the next batch again has no bitmap until its first null.
    buf_.resize((length + 7) / 8);
    bits_ = nullptr;
    return buf_.finish();
}

}  // namespace detail

namespace {

// Array data over finished buffers, the validity bitmap first.
Array make_array(const DataType& type, int64_t length, int64_t nulls, std::vector<Buffer> buffers) {
    auto data = std::make_shared<ArrayData>();
    data->type = type;
    data->length = length;
    data->null_count = nulls;
    data->buffers = std::move(buffers);
    return Array(std::move(data));
}

}  // namespace

// ---- PrimitiveBuilder

template <class T, Type kType>
DataType PrimitiveBuilder<T, kType>::default_type() {
    // Maps the template's type family to the DataType the default constructor builds: timestamps
    // default to microseconds, decimals to precision 38 and scale 0.
    switch (kType) {
        case Type::Int8:
            return DataType::int8();
        case Type::Int16:
            return DataType::int16();
        case Type::Int32:
            return DataType::int32();
        case Type::Int64:
            return DataType::int64();
        case Type::UInt8:
            return DataType::uint8();
        case Type::UInt16:
            return DataType::uint16();
        case Type::UInt32:
            return DataType::uint32();
        case Type::UInt64:
            return DataType::uint64();
        case Type::Float32:
            return DataType::float32();
        case Type::Float64:
            return DataType::float64();
        case Type::Date32:
            return DataType::date32();
        case Type::Timestamp:
            return DataType::timestamp_us();
        case Type::Decimal128:
            return DataType::decimal128(38, 0);
        default:
            throw ArrowError("no default type for this builder");
    }
}

template <class T, Type kType>
PrimitiveBuilder<T, kType>::PrimitiveBuilder(DataType type, int64_t capacity)
    : type_(std::move(type)) {
    // Rejects a DataType of another family, such as an Int32 type given to an Int64Builder; the
    // message names both types.
    if (type_.id() != kType)
        throw ArrowError("builder for " + default_type().to_string() + " cannot build " +
                         type_.to_string());
    // A capacity of 0 or less allocates nothing. For Int64, the first append's grow then asks for
    // 8 bytes; the BufferBuilder makes that 64, so cap_ becomes 8.
    if (capacity > 0) grow(capacity);
}

template <class T, Type kType>
void PrimitiveBuilder<T, kType>::grow(int64_t min_values) {
    // Sets the byte size to exactly the values written. reserve then measures the extra room from
    // there, and a reallocation copies only live values.
    values_.resize(len_ * static_cast<int64_t>(sizeof(T)));
    values_.reserve((min_values - len_) * static_cast<int64_t>(sizeof(T)));
    data_ = reinterpret_cast<T*>(values_.data());
    // Capacity in values comes from what the BufferBuilder actually allocated, which can exceed
    // the request. The bitmap grows to match, so set_bit stays inside it.
    cap_ = values_.capacity() / static_cast<int64_t>(sizeof(T));
    if (validity_.active()) validity_.grow(cap_);
}

template <class T, Type kType>
Array PrimitiveBuilder<T, kType>::finish() {
    // Trims the bytes to len_ values so the Buffer's size is exact while its capacity keeps the
    // whole allocation.
    values_.resize(len_ * static_cast<int64_t>(sizeof(T)));
    Array out = make_array(type_, len_, nulls_, {validity_.finish(len_), values_.finish()});
    const int64_t previous = len_;
    len_ = 0;
    nulls_ = 0;
    cap_ = 0;
    data_ = nullptr;
    // After an empty batch nothing is reallocated, and the next append grows from scratch.
    if (previous > 0) grow(previous);
    return out;
}

// Explicit instantiations, because the member definitions live in this file. Date32 and Timestamp
// reuse int32_t and int64_t storage under their own families.
template class PrimitiveBuilder<int8_t, Type::Int8>;
template class PrimitiveBuilder<int16_t, Type::Int16>;
template class PrimitiveBuilder<int32_t, Type::Int32>;
template class PrimitiveBuilder<int64_t, Type::Int64>;
template class PrimitiveBuilder<uint8_t, Type::UInt8>;
template class PrimitiveBuilder<uint16_t, Type::UInt16>;
template class PrimitiveBuilder<uint32_t, Type::UInt32>;
template class PrimitiveBuilder<uint64_t, Type::UInt64>;
template class PrimitiveBuilder<float, Type::Float32>;
template class PrimitiveBuilder<double, Type::Float64>;
template class PrimitiveBuilder<int32_t, Type::Date32>;
template class PrimitiveBuilder<int64_t, Type::Timestamp>;
template class PrimitiveBuilder<int128, Type::Decimal128>;

// ---- BooleanBuilder

BooleanBuilder::BooleanBuilder(int64_t capacity) {
    if (capacity > 0) grow(capacity);
}

void BooleanBuilder::grow(int64_t min_values) {
    // Values are bits: len_ values occupy (len_+7)/8 bytes, so 10 values use 2 bytes.
    values_.resize((len_ + 7) / 8);
    values_.reserve((min_values + 7) / 8 - values_.size());
    // append sets bits only for true values, so every bit past the written bytes must start at 0;
    // zero_tail clears the fresh room.
    values_.zero_tail();
    bits_ = values_.data();
    // cap_ counts bits, eight per allocated byte.
    cap_ = values_.capacity() * 8;
    if (validity_.active()) validity_.grow(cap_);
}

Array BooleanBuilder::finish() {
    values_.resize((len_ + 7) / 8);
    Array out = make_array(type_, len_, nulls_, {validity_.finish(len_), values_.finish()});
    const int64_t previous = len_;
    len_ = 0;
    nulls_ = 0;
    cap_ = 0;
    bits_ = nullptr;
    if (previous > 0) grow(previous);
    return out;
}

// ---- VarBinaryBuilder

template <Type kType>
VarBinaryBuilder<kType>::VarBinaryBuilder(int64_t capacity, int64_t byte_capacity) {
    // grow_offsets runs even for capacity 0, so offsets_[0] is written and append can always write
    // offsets_[len_+1].
    grow_offsets(capacity);
    if (byte_capacity > 0) grow_bytes(byte_capacity);
}

template <Type kType>
void VarBinaryBuilder<kType>::grow_offsets(int64_t min_values) {
    // A builder without an offsets block (new or just finished) needs its first offset set to 0.
    // On a regrow, the existing offsets come across in the copy.
    const bool fresh = offsets_ == nullptr;
    offsets_buf_.resize((len_ + 1) * 4);
    offsets_buf_.reserve((min_values - len_) * 4);
    offsets_ = reinterpret_cast<int32_t*>(offsets_buf_.data());
    if (fresh) offsets_[0] = 0;
    // One slot is kept for the trailing offset, since n values need n+1 offsets: a 64-byte block
    // holds 16 offsets, so cap_ is 15.
    cap_ = offsets_buf_.capacity() / 4 - 1;
    if (validity_.active()) validity_.grow(cap_);
}

template <Type kType>
void VarBinaryBuilder<kType>::grow_bytes(int64_t min_bytes) {
    // The size is set to the bytes in use, so a reallocation copies only those.
    bytes_buf_.resize(bytes_len_);
    bytes_buf_.reserve(min_bytes - bytes_len_);
    bytes_ = bytes_buf_.data();
    bytes_cap_ = bytes_buf_.capacity();
}

template <Type kType>
void VarBinaryBuilder<kType>::throw_overflow() {
    throw ArrowError(
        DataType(kType == Type::Utf8 ? DataType::utf8() : DataType::binary()).to_string() +
        " column exceeds 2147483647 bytes in one batch");
}

template <Type kType>
Array VarBinaryBuilder<kType>::finish() {
    if (offsets_ == nullptr) grow_offsets(0);
    // An array of n values gets n+1 offsets. "ab", a null and "c" yield offsets 0,2,2,3 over 3
    // bytes.
    offsets_buf_.resize((len_ + 1) * 4);
    bytes_buf_.resize(bytes_len_);
    Array out = make_array(type_, len_, nulls_,
                           {validity_.finish(len_), offsets_buf_.finish(), bytes_buf_.finish()});
    const int64_t previous = len_;
    const int64_t previous_bytes = bytes_len_;
    len_ = 0;
    nulls_ = 0;
    cap_ = 0;
    offsets_ = nullptr;
    bytes_ = nullptr;
    bytes_len_ = 0;
    bytes_cap_ = 0;
    // Unlike the fixed-width builders, offsets are regrown even after an empty batch. This
    // restores the leading 0 offset that append relies on.
    grow_offsets(previous);
    if (previous_bytes > 0) grow_bytes(previous_bytes);
    return out;
}

// Only Utf8 and Binary are instantiated; no builder here produces the Large variants.
template class VarBinaryBuilder<Type::Utf8>;
template class VarBinaryBuilder<Type::Binary>;

// ---- AnyBuilder

AnyBuilder make_builder(const DataType& type, int64_t capacity) {
    // Boolean and variable-length builders take only a capacity because their DataType is fixed.
    // The others receive the column's type, so timezone, precision and scale carry over.
    switch (type.id()) {
        case Type::Boolean:
            return AnyBuilder(std::in_place_type<BooleanBuilder>, capacity);
        case Type::Int8:
            return AnyBuilder(std::in_place_type<Int8Builder>, type, capacity);
        case Type::Int16:
            return AnyBuilder(std::in_place_type<Int16Builder>, type, capacity);
        case Type::Int32:
            return AnyBuilder(std::in_place_type<Int32Builder>, type, capacity);
        case Type::Int64:
            return AnyBuilder(std::in_place_type<Int64Builder>, type, capacity);
        case Type::UInt8:
            return AnyBuilder(std::in_place_type<UInt8Builder>, type, capacity);
        case Type::UInt16:
            return AnyBuilder(std::in_place_type<UInt16Builder>, type, capacity);
        case Type::UInt32:
            return AnyBuilder(std::in_place_type<UInt32Builder>, type, capacity);
        case Type::UInt64:
            return AnyBuilder(std::in_place_type<UInt64Builder>, type, capacity);
        case Type::Float32:
            return AnyBuilder(std::in_place_type<Float32Builder>, type, capacity);
        case Type::Float64:
            return AnyBuilder(std::in_place_type<Float64Builder>, type, capacity);
        case Type::Utf8:
            return AnyBuilder(std::in_place_type<StringBuilder>, capacity);
        case Type::Binary:
            return AnyBuilder(std::in_place_type<BinaryBuilder>, capacity);
        case Type::Date32:
            return AnyBuilder(std::in_place_type<Date32Builder>, type, capacity);
        case Type::Timestamp:
            return AnyBuilder(std::in_place_type<TimestampBuilder>, type, capacity);
        case Type::Decimal128:
            return AnyBuilder(std::in_place_type<Decimal128Builder>, type, capacity);
        // LargeUtf8, LargeBinary and every other unlisted type land here and throw.
        default:
            throw ArrowError("no builder for Arrow type " + type.to_string());
    }
}

// Each of these helpers makes one std::visit call to the builder the variant holds.
void append_null(AnyBuilder& builder) {
    std::visit([](auto& b) { b.append_null(); }, builder);
}

int64_t builder_length(const AnyBuilder& builder) {
    return std::visit([](const auto& b) { return b.length(); }, builder);
}

Array finish(AnyBuilder& builder) {
    return std::visit([](auto& b) { return b.finish(); }, builder);
}

}  // namespace brindlepot::arrow
