#include "platform/arrow/buffer.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace brindlepot::arrow {

namespace {
uint8_t* allocate(int64_t capacity) {
    void* p = std::aligned_alloc(kAlignment, static_cast<size_t>(capacity));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
}  // namespace

const uint8_t* Buffer::zeros() {
    alignas(64) static const uint8_t block[64] = {};
    return block;
}

Buffer Buffer::copy_of(const void* data, int64_t size) {
    BufferBuilder b(size);
    b.append(data, size);
    return b.finish();
}

BufferBuilder::~BufferBuilder() { std::free(data_); }

BufferBuilder::BufferBuilder(BufferBuilder&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BufferBuilder& BufferBuilder::operator=(BufferBuilder&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void BufferBuilder::grow(int64_t min_capacity) {
    int64_t cap = capacity_ < 64 ? 64 : capacity_;
    while (cap < min_capacity) cap *= 2;
    cap = round_up_64(cap);
    uint8_t* fresh = allocate(cap);
    if (size_ > 0) std::memcpy(fresh, data_, static_cast<size_t>(size_));
    std::free(data_);
    data_ = fresh;
    capacity_ = cap;
}

Buffer BufferBuilder::finish() {
    Buffer out;
    out.size_ = std::exchange(size_, 0);
    out.capacity_ = std::exchange(capacity_, 0);
    // The shared_ptr frees the block itself if its control block cannot be allocated.
    if (uint8_t* p = std::exchange(data_, nullptr))
        out.data_ = std::shared_ptr<uint8_t>(p, FreeDeleter{});
    return out;
}

}  // namespace brindlepot::arrow
