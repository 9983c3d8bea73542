#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/core/hooks/hook.h"
#include "scoped_hook.h"

namespace {

int twice(int value) { return 2 * value; }
int thrice(int value) { return 3 * value; }

}  // namespace

// A hook without a function answers the default or the caller's fallback; an installed one answers itself, and
// Install hands back the one it replaces.
TEST(Hook, CallsTheInstalledFunctionOrFallsBack) {
    qvf::Hook<int(int)> hook;
    auto fallback = [](int value) { return -value; };
    EXPECT_FALSE(hook.Installed());
    EXPECT_EQ(hook(5), 0);
    EXPECT_EQ(hook.CallOr(fallback, 5), -5);
    EXPECT_FALSE(hook.Holds(&twice));

    EXPECT_FALSE(hook.Install(&twice));
    EXPECT_TRUE(hook.Installed());
    EXPECT_EQ(hook(5), 10);
    EXPECT_EQ(hook.CallOr(fallback, 5), 10);
    EXPECT_TRUE(hook.Holds(&twice));
    EXPECT_FALSE(hook.Holds(&thrice));

    auto previous = hook.Install([](int value) { return value + 1; });
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous(5), 10);
    EXPECT_FALSE(hook.Holds(&twice));
    EXPECT_EQ(hook(5), 6);
    hook.Install({});
    EXPECT_EQ(hook(5), 0);

    qvf::Hook<std::vector<std::string>()> list;
    EXPECT_TRUE(list().empty());
}

// What a test installs for its scope, and what its code under test installs, go when the test's scope ends.
TEST(Hook, TestsPutBackWhatTheyFound) {
    qvf::Hook<int(int)> hook;
    hook.Install(&twice);
    {
        qvtest::ScopedHook recording(hook, &thrice);
        EXPECT_EQ(hook(5), 15);
    }
    EXPECT_EQ(hook(5), 10);

    qvf::Hook<void()> other;
    {
        qvtest::SavedHooks saved(hook, other);
        hook.Install({});
        other.Install([] {});
        saved.Restore();
        EXPECT_EQ(hook(5), 10);
        EXPECT_FALSE(other.Installed());
        hook.Install(&thrice);
    }
    EXPECT_EQ(hook(5), 15);  // restored once only
}

// Install hands back the function it replaces, and once it has returned that function runs no more, while other
// threads call on.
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
