/*
 * Reads variable-length values through their offset buffer and sums an array's allocated memory.
 */
#include "platform/arrow/array.hpp"

namespace brindlepot::arrow {

std::string_view Array::string_value(int64_t i) const {
    const auto& b = data_->buffers;
    // Large types store int64 offsets and the rest int32. Value i spans offsets i to i+1 of the
    // bytes buffer, so offsets 0,3,3 over "abc" give "abc" and then an empty value.
    if (data_->type.id() == Type::LargeUtf8 || data_->type.id() == Type::LargeBinary) {
        const int64_t* off = b[1].data_as<int64_t>();
        return {reinterpret_cast<const char*>(b[2].data()) + off[i],
                static_cast<size_t>(off[i + 1] - off[i])};
    }
    const int32_t* off = b[1].data_as<int32_t>();
    return {reinterpret_cast<const char*>(b[2].data()) + off[i],
            static_cast<size_t>(off[i + 1] - off[i])};
}

uint64_t Array::memory_size() const {
    uint64_t total = sizeof(Array) + sizeof(ArrayData);
    for (const Buffer& b : data_->buffers)
        total += sizeof(Buffer) + static_cast<uint64_t>(b.capacity());
    return total;
}

}  // namespace brindlepot::arrow
