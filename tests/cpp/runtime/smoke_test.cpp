#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace rt = brindlepot::rt;

TEST(RuntimeSmoke, SpawnAndJoin) {
    rt::Runtime runtime;
    auto t = runtime.spawn([] { return 41 + 1; });
    EXPECT_EQ(t.join(), 42);
    auto b = runtime.spawn_blocking([](std::stop_token) {});
    b.join();
    rt::TaskSet<int> set(runtime);
    for (int i = 0; i < 10; ++i) set.spawn([i] { return i; });
    EXPECT_EQ(set.reap().size(), 10u);
}
