/*
 * Implements BufferPool: per-power-of-two free lists of 64-byte-aligned blocks behind one mutex.
 * allocate() reuses a kept block of the matching class or falls back to aligned_alloc; release()
 * keeps a block only while used plus kept bytes stay within the limit. Lowering the limit trims
 * kept blocks, largest first.
 */
#include "platform/arrow/pool.hpp"

#include <bit>
#include <cstdlib>
#include <new>

namespace brindlepot::arrow {
namespace {

// Maps 64 * 2^k to k: 4096 has 12 trailing zeros, giving class 6. Other capacities would index the
// wrong list.
int size_class(int64_t capacity) { return std::countr_zero(static_cast<uint64_t>(capacity)) - 6; }

// Outside a transfer (nothing kept) the allocator's own reuse serves repeated builds.
uint8_t* system_allocate(int64_t capacity) {
    // aligned_alloc needs a size that is a multiple of the alignment, which every 64 * 2^k is.
    void* p = std::aligned_alloc(64, static_cast<size_t>(capacity));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

void system_free(uint8_t* block, int64_t) noexcept { std::free(block); }

}  // namespace

BufferPool& BufferPool::global() {
    static BufferPool* pool = new BufferPool();  // never destroyed: buffers may outlive statics
    return *pool;
}

uint8_t* BufferPool::allocate(int64_t capacity) {
    const int c = size_class(capacity);
    {
        std::lock_guard g(m_);
        // Counted before the source is known; the catch below undoes it if the system allocation
        // fails.
        used_bytes_ += capacity;
        auto& list = kept_[c];
        if (!list.empty()) {
            uint8_t* block = list.back();
            list.pop_back();
            // Every block in class c has this same capacity, so kept_bytes_ drops by exactly
            // `capacity`.
            kept_bytes_ -= capacity;
            return block;
        }
    }
    // The system allocation runs outside the lock.
    try {
        return system_allocate(capacity);
    } catch (...) {
        std::lock_guard g(m_);
        used_bytes_ -= capacity;
        throw;
    }
}

void BufferPool::release(uint8_t* block, int64_t capacity) noexcept {
    if (block == nullptr) return;
    {
        std::lock_guard g(m_);
        used_bytes_ -= capacity;
        // used_bytes_ has already been reduced, so adding capacity counts this block as kept:
        // limit 1024, used 256, kept 512 and a 256-byte release give 1024, and the block is kept.
        if (used_bytes_ + kept_bytes_ + capacity <= limit_) {
            try {
                kept_[size_class(capacity)].push_back(block);
                kept_bytes_ += capacity;
                return;
            } catch (...) {
                // No room to remember it: give it back below.
            }
        }
    }
    system_free(block, capacity);
}

void BufferPool::add_limit(int64_t bytes) {
    std::lock_guard g(m_);
    limit_ += bytes;
}

void BufferPool::remove_limit(int64_t bytes) noexcept {
    std::lock_guard g(m_);
    limit_ -= bytes;
    trim_locked();
}

void BufferPool::trim_locked() noexcept {
    // Largest blocks first: they free the most with the fewest calls.
    for (int c = kClasses - 1; c >= 0 && kept_bytes_ > 0 && used_bytes_ + kept_bytes_ > limit_;
         --c) {
        auto& list = kept_[c];
        // Inverse of size_class: class c holds blocks of 64 << c bytes.
        const int64_t capacity = int64_t{64} << c;
        // Only kept blocks can be freed, so the loop may stop still above the limit when blocks in
        // use exceed it.
        while (!list.empty() && used_bytes_ + kept_bytes_ > limit_) {
            system_free(list.back(), capacity);
            list.pop_back();
            kept_bytes_ -= capacity;
        }
    }
}

int64_t BufferPool::kept_bytes() const {
    std::lock_guard g(m_);
    return kept_bytes_;
}

int64_t BufferPool::used_bytes() const {
    std::lock_guard g(m_);
    return used_bytes_;
}

}  // namespace brindlepot::arrow
