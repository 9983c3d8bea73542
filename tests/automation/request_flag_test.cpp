// The request flag as a type: a requesting thread stores the request's values, then the flag; a loop thread that
// sees the flag sees those values with it. The values here are plain memory, so the flag's ordering is all that
// hands them over (and ThreadSanitizer names a flag that does not).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "automation/qvfdrv.h"

TEST(RequestFlag, ValuesSetBeforeTheFlagArriveWithIt) {
    constexpr int kRequests = 100'000;
    struct Request {
        std::int32_t target, speed, acceleration, deceleration;
    } request{};
    RequestFlag flag;
    std::atomic<int> wrong{0}, taken{0};
    // The loop: takes each request it sees, checks its values, answers by clearing the flag. Both sides yield
    // while they wait: on a loaded machine a spinning side would hold the core the other needs.
    std::thread loop([&] {
        for (int expected = 1; expected <= kRequests;) {
            if (flag.load() != 1) {
                std::this_thread::yield();
                continue;
            }
            const Request r = request;
            if (r.target != expected || r.speed != -expected || r.acceleration != 2 * expected ||
                r.deceleration != 3 * expected)
                ++wrong;
            ++taken;
            ++expected;
            flag = 0;
        }
    });
    for (int n = 1; n <= kRequests; ++n) {
        while (flag.load() != 0) std::this_thread::yield();
        request = {n, -n, 2 * n, 3 * n};
        flag = 1;
    }
    loop.join();
    EXPECT_EQ(taken.load(), kRequests);
    EXPECT_EQ(wrong.load(), 0) << "requests taken with values of another request";
}

// A copy of an axis record takes the flags' values; assignment stores.
TEST(RequestFlag, CopiesTakeTheValue) {
    RequestFlag a;
    EXPECT_EQ(a.load(), 0);
    a = 2;
    RequestFlag b(a);
    EXPECT_EQ(b.load(), 2);
    RequestFlag c;
    c = b;
    EXPECT_EQ(static_cast<std::uint8_t>(c), 2);
    c.store(0);
    EXPECT_EQ(b.load(), 2) << "a copy is a flag of its own";
}
