// The hook as a type: without a function a call does nothing and gives the result's default; Install hands back
// the function it replaces, and once it has returned that function runs no more, while other threads call on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/core/hooks/hook.h"

TEST(Hook, EmptyCallsGiveTheDefaultAndInstallReturnsTheReplaced) {
    qvf::Hook<int(int)> twice;
    EXPECT_FALSE(twice.Installed());
    EXPECT_EQ(twice(21), 0);
    EXPECT_FALSE(twice.Install([](int v) { return 2 * v; }));
    EXPECT_TRUE(twice.Installed());
    EXPECT_EQ(twice(21), 42);
    auto replaced = twice.Install([](int v) { return 3 * v; });
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced(5), 10) << "the function handed back is the one replaced";
    EXPECT_EQ(twice(5), 15);
    EXPECT_TRUE(twice.Install({}));
    EXPECT_FALSE(twice.Installed());
    EXPECT_EQ(twice(5), 0);

    qvf::Hook<std::string(const char*)> text;
    EXPECT_EQ(text("x"), "");
    std::vector<int> seen;
    qvf::Hook<void(int)> record;
    record(1);  // nothing installed: nothing happens
    record.Install([&](int v) { seen.push_back(v); });
    record(2);
    EXPECT_EQ(seen, std::vector<int>{2});
}

TEST(Hook, ReplacedWhileOtherThreadsCall) {
    constexpr int kCallers = 4;
    constexpr int kReplacements = 300;
    qvf::Hook<int(int)> hook;
    // Each installed function counts its running calls; the generation it answers with tells them apart.
    std::atomic<int> running[kReplacements + 1] = {};
    auto functionOf = [&](int generation) {
        return [&running, generation](int) {
            ++running[generation];
            const int answer = generation;
            --running[generation];
            return answer;
        };
    };
    hook.Install(functionOf(1));
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::atomic<long> calls{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            int last = 0;
            long n = 0;
            while (!done) {
                const int generation = hook(0);
                ++n;
                if (generation < last && generation != 0) ++backwards;
                if (generation != 0) last = generation;
            }
            calls += n;
        });
    }
    int stillRunning = 0;
    for (int g = 2; g <= kReplacements; ++g) {
        auto old = hook.Install(functionOf(g));
        if (running[g - 1] != 0) ++stillRunning;
        old = nullptr;
    }
    hook.Install({});
    const int afterRemoval = hook(0);
    done = true;
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(stillRunning, 0) << "a replaced function was still running after Install returned";
    EXPECT_EQ(backwards.load(), 0) << "a caller reached a function older than one it had already reached";
    EXPECT_EQ(afterRemoval, 0);
    EXPECT_GT(calls.load(), 0);
}
