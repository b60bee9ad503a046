// The hashing pool's bound: places for one running and a few waiting jobs per worker, given
// back when a job is done, never more however many ask at once.
#include "server/hashing_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumara {
namespace {

TEST(HashingPoolTest, PlacesAreBoundedAndGivenBack) {
    HashingPool pool(2, 4);
    ASSERT_EQ(pool.capacity(), 10u);
    std::vector<HashingPool::Place> places;
    for (int i = 0; i < 10; ++i) {
        auto place = pool.claim();
        ASSERT_TRUE(place) << i;
        places.push_back(std::move(*place));
    }
    EXPECT_FALSE(pool.claim());
    places.pop_back();
    EXPECT_TRUE(pool.claim());  // given back again at once, as a temporary
    EXPECT_TRUE(pool.claim());
}

TEST(HashingPoolTest, ConcurrentClaimsNeverPassTheBound) {
    HashingPool pool(1, 3);
    std::atomic<int> held{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto place = pool.claim();
                if (!place) continue;
                const int now = ++held;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                --held;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(most.load(), 4);
    EXPECT_EQ(held.load(), 0);
}

}  // namespace
}  // namespace lumara
