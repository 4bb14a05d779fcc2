#include "platform/arrow/buffer.hpp"

#include <array>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace brindlepot::arrow {

namespace {

// Large blocks are recycled: a steady stream of batches would otherwise fault in fresh pages for
// every batch it builds (a page fault costs several microseconds on virtual machines), because
// freed large blocks go back to the system. Capacities are 64 bytes times a power of two, so a
// freed block serves the next request of the same capacity.
class BlockPool {
  public:
    static constexpr int64_t kMinBlock = 64 << 10;
    static constexpr int64_t kMaxPooled = 64 << 20;

    uint8_t* take(int64_t capacity) {
        const int c = size_class(capacity);
        if (c < 0) return nullptr;
        std::lock_guard lock(m_);
        auto& list = free_[c];
        if (list.empty()) return nullptr;
        uint8_t* p = list.back();
        list.pop_back();
        pooled_ -= capacity;
        return p;
    }

    void give(uint8_t* p, int64_t capacity) {
        if (p == nullptr) return;
        const int c = size_class(capacity);
        if (c >= 0) {
            std::lock_guard lock(m_);
            if (pooled_ + capacity <= kMaxPooled) {
                free_[c].push_back(p);
                pooled_ += capacity;
                return;
            }
        }
        std::free(p);
    }

    void release() {
        std::lock_guard lock(m_);
        for (auto& list : free_) {
            for (uint8_t* p : list) std::free(p);
            list.clear();
        }
        pooled_ = 0;
    }

  private:
    // log2 of the capacity for pooled sizes (a power of two of at least kMinBlock), else -1.
    static int size_class(int64_t capacity) {
        if (capacity < kMinBlock || capacity > kMaxPooled || (capacity & (capacity - 1)) != 0) {
            return -1;
        }
        return std::countr_zero(static_cast<uint64_t>(capacity));
    }

    std::mutex m_;
    std::array<std::vector<uint8_t*>, 64> free_;
    int64_t pooled_ = 0;
};

BlockPool& pool() {
    // Never destroyed: buffers may be released by threads that outlive static destruction.
    static BlockPool* p = new BlockPool();
    return *p;
}

uint8_t* allocate(int64_t capacity) {
    if (uint8_t* p = pool().take(capacity)) return p;
    void* p = std::aligned_alloc(kAlignment, static_cast<size_t>(capacity));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

struct RecycleDeleter {
    int64_t capacity;
    void operator()(uint8_t* p) const { pool().give(p, capacity); }
};

}  // namespace

void release_recycled_blocks() { pool().release(); }

const uint8_t* Buffer::zeros() {
    alignas(64) static const uint8_t block[64] = {};
    return block;
}

Buffer Buffer::copy_of(const void* data, int64_t size) {
    BufferBuilder b(size);
    b.append(data, size);
    return b.finish();
}

BufferBuilder::~BufferBuilder() { pool().give(data_, capacity_); }

BufferBuilder::BufferBuilder(BufferBuilder&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BufferBuilder& BufferBuilder::operator=(BufferBuilder&& other) noexcept {
    if (this != &other) {
        pool().give(data_, capacity_);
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
    pool().give(data_, capacity_);
    data_ = fresh;
    capacity_ = cap;
}

Buffer BufferBuilder::finish() {
    Buffer out;
    out.size_ = std::exchange(size_, 0);
    out.capacity_ = std::exchange(capacity_, 0);
    // The shared_ptr frees the block itself if its control block cannot be allocated.
    if (uint8_t* p = std::exchange(data_, nullptr))
        out.data_ = std::shared_ptr<uint8_t>(p, RecycleDeleter{out.capacity_});
    return out;
}

}  // namespace brindlepot::arrow
