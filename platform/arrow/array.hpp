#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/arrow/buffer.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot::arrow {

// Column data. Buffer layout by type:
//   fixed width (numbers, dates, timestamps, decimals, Boolean bits): [validity, values]
//   Utf8/Binary: [validity, int32 offsets (length + 1), bytes]; Large*: int64 offsets
// The validity buffer is empty when null_count is 0; bit i set = value i present.
struct ArrayData {
    DataType type;
    int64_t length = 0;
    int64_t null_count = 0;
    std::vector<Buffer> buffers;
};

// A cheap, shared, immutable handle to column data (copying copies the handle only); safe to
// read from several threads at once.
class Array {
  public:
    Array() = default;
    explicit Array(std::shared_ptr<const ArrayData> data) : data_(std::move(data)) {}

    const DataType& type() const { return data_->type; }
    int64_t length() const { return data_->length; }
    int64_t null_count() const { return data_->null_count; }
    const ArrayData& data() const { return *data_; }
    const std::vector<Buffer>& buffers() const { return data_->buffers; }

    // Null bitmap, or nullptr when the array has no nulls.
    const uint8_t* validity() const {
        return data_->null_count == 0 ? nullptr : data_->buffers[0].data();
    }
    bool is_null(int64_t i) const {
        const uint8_t* v = validity();
        return v != nullptr && ((v[i >> 3] >> (i & 7)) & 1) == 0;
    }
    bool is_valid(int64_t i) const { return !is_null(i); }

    // Fixed-width values (T must match the type's width: int32_t for Date32, int64_t for
    // Timestamp, int128 for Decimal128, ...).
    template <class T>
    const T* values() const {
        return data_->buffers[1].data_as<T>();
    }
    template <class T>
    T value(int64_t i) const {
        return values<T>()[i];
    }
    bool bool_value(int64_t i) const {
        return ((data_->buffers[1].data()[i >> 3] >> (i & 7)) & 1) != 0;
    }
    // Utf8/Binary (and the Large variants): the bytes of value i (empty for a null).
    std::string_view string_value(int64_t i) const;

    // Allocated bytes of every buffer plus the array structures themselves.
    uint64_t memory_size() const;

    explicit operator bool() const { return data_ != nullptr; }

  private:
    std::shared_ptr<const ArrayData> data_;
};

}  // namespace brindlepot::arrow
