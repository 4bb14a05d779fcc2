// Buffer pool: finished buffers' blocks come back to the next builders within the limit only.
#include "platform/arrow/pool.hpp"

#include <gtest/gtest.h>

#include "platform/arrow/buffer.hpp"

namespace brindlepot::arrow {
namespace {

Buffer filled(int64_t bytes) {
    BufferBuilder b;
    b.resize(bytes);
    return b.finish();
}

TEST(BufferPool, ReusesFinishedBlocksWithinTheLimitAndTrimsWhenTheLeaseEnds) {
    auto& pool = BufferPool::global();
    const int64_t before = pool.kept_bytes();
    {
        PoolLease lease(int64_t{8} << 20);
        const uint8_t* first;
        {
            Buffer a = filled(3 << 20);  // a 4 MiB block
            first = a.data();
            EXPECT_EQ(a.capacity(), int64_t{4} << 20);
        }
        EXPECT_EQ(pool.kept_bytes(), before + (int64_t{4} << 20));
        Buffer again = filled(4 << 20);
        EXPECT_EQ(again.data(), first);  // the same block, no fresh pages
        EXPECT_EQ(pool.kept_bytes(), before);
        {
            // Two more 4 MiB blocks in use: with `again` that is 12 MiB > 8 MiB, so only what
            // fits is kept.
            Buffer b = filled(4 << 20);
            Buffer c = filled(4 << 20);
        }
        EXPECT_LE(pool.used_bytes() + pool.kept_bytes() - before, int64_t{8} << 20);
    }
    EXPECT_EQ(pool.kept_bytes(), before);  // nothing kept for no transfer
}

TEST(BufferPool, WithoutLeaseNothingIsKept) {
    auto& pool = BufferPool::global();
    const int64_t before = pool.kept_bytes();
    { Buffer a = filled(100000); }
    EXPECT_EQ(pool.kept_bytes(), before);
}

}  // namespace
}  // namespace brindlepot::arrow
