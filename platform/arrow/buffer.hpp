#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace brindlepot::arrow {

// Every allocation starts on a 64-byte boundary and its capacity is a multiple of 64, so the
// IPC writer can emit buffers with 64-byte padding straight from memory.
inline constexpr int64_t kAlignment = 64;

inline constexpr int64_t round_up_64(int64_t n) { return (n + 63) & ~int64_t{63}; }

// An immutable, shared, 64-byte aligned block. Copies share the memory.
class Buffer {
  public:
    Buffer() = default;

    // Copies `size` bytes into a fresh aligned allocation.
    static Buffer copy_of(const void* data, int64_t size);

    // Never null: an empty buffer points at a zeroed static block.
    const uint8_t* data() const { return data_ ? data_.get() : zeros(); }
    int64_t size() const { return size_; }
    // Allocated bytes (what memory accounting counts).
    int64_t capacity() const { return capacity_; }

    template <class T>
    const T* data_as() const {
        return reinterpret_cast<const T*>(data());
    }

  private:
    friend class BufferBuilder;
    friend class BufferArena;
    static const uint8_t* zeros();

    std::shared_ptr<uint8_t> data_;
    int64_t size_ = 0;
    int64_t capacity_ = 0;
};

// A growable aligned block that becomes a Buffer on finish(). Growth never zero-fills; callers
// write what they claim.
class BufferBuilder {
  public:
    BufferBuilder() = default;
    explicit BufferBuilder(int64_t capacity) { reserve(capacity); }
    ~BufferBuilder();
    BufferBuilder(BufferBuilder&& other) noexcept;
    BufferBuilder& operator=(BufferBuilder&& other) noexcept;
    BufferBuilder(const BufferBuilder&) = delete;
    BufferBuilder& operator=(const BufferBuilder&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }
    int64_t capacity() const { return capacity_; }

    // Ensures capacity >= size + additional (grows geometrically).
    void reserve(int64_t additional) {
        if (size_ + additional > capacity_) grow(size_ + additional);
    }
    // Sets the size; grows when needed. New bytes are not initialised.
    void resize(int64_t size) {
        if (size > capacity_) grow(size);
        size_ = size;
    }
    // Zero-fills [size, capacity): used for bitmaps.
    void zero_tail() {
        if (capacity_ > size_) std::memset(data_ + size_, 0, capacity_ - size_);
    }
    void append(const void* bytes, int64_t n) {
        reserve(n);
        if (n > 0) std::memcpy(data_ + size_, bytes, static_cast<size_t>(n));
        size_ += n;
    }
    // Hands the bytes over; the builder is empty afterwards.
    Buffer finish();

  private:
    void grow(int64_t min_capacity);

    uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    int64_t capacity_ = 0;
};

// One block carved into consecutive buffers, each written once right after it is carved (the
// buffers of one received record batch). A block of megabytes gets transparent huge pages: on
// these machines every fresh 4 KiB page costs microseconds, and received batches are written
// into fresh memory while earlier ones are still in flight.
class BufferArena {
  public:
    // Throws std::bad_alloc.
    explicit BufferArena(int64_t capacity);

    bool fits(int64_t size) const { return used_ + round_up_64(size) <= capacity_; }
    // The next `size` bytes (size > 0, fits(size)) as a buffer of their own, 64-byte aligned;
    // `dst` is where the caller writes them before sharing the buffer.
    Buffer carve(int64_t size, uint8_t*& dst);

  private:
    std::shared_ptr<uint8_t> block_;
    int64_t capacity_ = 0;
    int64_t used_ = 0;
};

}  // namespace brindlepot::arrow
