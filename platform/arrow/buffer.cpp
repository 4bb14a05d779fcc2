/*
 * Provides the aligned blocks behind Buffers. BufferBuilder takes blocks from the global
 * BufferPool and grows by doubling. On finish it passes the block to a shared_ptr whose deleter
 * returns it to the pool once the last Buffer copy goes. BufferArena holds a single posix_memalign
 * block and hands out 64-byte-aligned slices that share ownership of it, so the block is freed
 * only after every carved Buffer is gone.
 */
#include "platform/arrow/buffer.hpp"

#include "platform/arrow/pool.hpp"
#include "platform/runtime/huge_pages.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace brindlepot::arrow {

namespace {

// Hands a finished buffer's block back to the pool.
struct PoolDeleter {
    // The pool's release takes the block size, so the deleter keeps the capacity captured at
    // finish.
    int64_t capacity;
    void operator()(uint8_t* p) const { BufferPool::global().release(p, capacity); }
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

BufferBuilder::~BufferBuilder() { BufferPool::global().release(data_, capacity_); }

BufferBuilder::BufferBuilder(BufferBuilder&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BufferBuilder& BufferBuilder::operator=(BufferBuilder&& other) noexcept {
    if (this != &other) {
        BufferPool::global().release(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void BufferBuilder::grow(int64_t min_capacity) {
    // Starts from 64 bytes or the current capacity and doubles until the request fits. From 64, a
    // request for 200 goes to 128 and then 256.
    int64_t cap = capacity_ < 64 ? 64 : capacity_;
    while (cap < min_capacity) cap *= 2;
    cap = round_up_64(cap);
    uint8_t* fresh = BufferPool::global().allocate(cap);
    // Only the used bytes are copied; the rest of the new block stays uninitialised.
    if (size_ > 0) std::memcpy(fresh, data_, static_cast<size_t>(size_));
    BufferPool::global().release(data_, capacity_);
    data_ = fresh;
    capacity_ = cap;
}

Buffer BufferBuilder::finish() {
    Buffer out;
    out.size_ = std::exchange(size_, 0);
    out.capacity_ = std::exchange(capacity_, 0);
    // The shared_ptr hands the block back itself if its control block cannot be allocated.
    if (uint8_t* p = std::exchange(data_, nullptr))
        out.data_ = std::shared_ptr<uint8_t>(p, PoolDeleter{out.capacity_});
    return out;
}

BufferArena::BufferArena(int64_t capacity) : capacity_(round_up_64(capacity)) {
    void* p = nullptr;
    // Aligned to a huge page, so that every whole 2 MiB of the block can be one.
    const auto bytes = static_cast<size_t>(capacity_);
    const size_t align = bytes >= rt::kHugePage ? rt::kHugePage : size_t{kAlignment};
    if (posix_memalign(&p, align, bytes) != 0) throw std::bad_alloc();
    block_ = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
    rt::advise_huge_pages(p, bytes);
}

Buffer BufferArena::carve(int64_t size, uint8_t*& dst) {
    Buffer out;
    out.size_ = size;
    out.capacity_ = round_up_64(size);
    // Aliasing constructor: the slice shares the arena block's control block, so the block
    // outlives the arena for as long as any carved buffer does.
    out.data_ = std::shared_ptr<uint8_t>(block_, block_.get() + used_);
    dst = block_.get() + used_;
    used_ += out.capacity_;
    return out;
}

}  // namespace brindlepot::arrow
