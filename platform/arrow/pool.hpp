// Recycling of buffer blocks. Builders grow by doubling from 64 bytes, so every block's capacity
// is 64 * 2^k and blocks are kept per power of two. A transfer that reads and uploads batches
// steadily then allocates nothing and touches no fresh page: each finished upload hands its
// blocks to the next batches. Fresh pages cost far more than the copying they save.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace brindlepot::arrow {

class BufferPool {
  public:
    // The process's pool, used by every BufferBuilder.
    static BufferPool& global();

    // A block of exactly `capacity` bytes (64 * 2^k), 64-byte aligned. Throws std::bad_alloc.
    uint8_t* allocate(int64_t capacity);
    // Takes a block back; keeps it for reuse while the blocks in use plus the blocks kept stay
    // within the limit, else returns it to the system.
    void release(uint8_t* block, int64_t capacity) noexcept;

    // Raises or lowers the limit; lowering returns kept blocks beyond it to the system.
    void add_limit(int64_t bytes);
    void remove_limit(int64_t bytes) noexcept;

    int64_t kept_bytes() const;
    int64_t used_bytes() const;

  private:
    static constexpr int kClasses = 48;
    void trim_locked() noexcept;

    mutable std::mutex m_;
    std::vector<uint8_t*> kept_[kClasses];
    int64_t kept_bytes_ = 0;
    int64_t used_bytes_ = 0;
    int64_t limit_ = 0;
};

// Lets the global pool keep up to `bytes` more for as long as it lives (one per transfer).
class PoolLease {
  public:
    explicit PoolLease(int64_t bytes) : bytes_(bytes) { BufferPool::global().add_limit(bytes_); }
    ~PoolLease() { BufferPool::global().remove_limit(bytes_); }
    PoolLease(const PoolLease&) = delete;
    PoolLease& operator=(const PoolLease&) = delete;

  private:
    int64_t bytes_;
};

}  // namespace brindlepot::arrow
