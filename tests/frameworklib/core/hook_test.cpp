#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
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

// A fallback may run long (the print engine's pass loop is one): installing a hook meanwhile does not wait for it.
TEST(Hook, InstallingDoesNotWaitForARunningFallback) {
    constexpr auto kLimit = std::chrono::seconds(10);  // only ends a hung run
    qvf::Hook<int(int)> hook;
    std::promise<void> installed;
    std::future<void> done = installed.get_future();
    std::thread installer;
    const int answer = hook.CallOr(
        [&](int value) {
            installer = std::thread([&] {
                hook.Install(&twice);
                installed.set_value();
            });
            return done.wait_for(kLimit) == std::future_status::ready ? value : -1;
        },
        5);
    installer.join();
    EXPECT_EQ(answer, 5) << "Install waited for the running fallback";
    EXPECT_EQ(hook(5), 10);
}

// Install hands back the function it replaces, and once it has returned that function runs no more, while other
// threads call on, through either call form (CallOr's fallback never runs while a function is installed). Every
// caller has called before the replacements begin, and each replacement waits until a caller has reached the
// function it installed, so the callers are seen calling while the replacements happen. One caller dwells in each
// call: a form that ran the function outside the hook's lock would be seen running a replaced one.
TEST(Hook, ReplacedWhileOtherThreadsCall) {
    using IntHook = qvf::Hook<int(int)>;
    struct Form {
        const char* name;
        int (*call)(const IntHook& hook);
    };
    const Form forms[] = {
        {"operator()", [](const IntHook& hook) { return hook(0); }},
        {"CallOr", [](const IntHook& hook) { return hook.CallOr([](int) { return 0; }, 0); }},
    };
    constexpr int kCallers = 4;
    constexpr int kReplacements = 300;
    static constexpr auto kDwell = std::chrono::microseconds(50);
    constexpr auto kLimit = std::chrono::seconds(30);  // only ends a hung run
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        IntHook hook;
        // Each installed function counts its running calls and its calls; the generation it answers with tells
        // them apart.
        std::atomic<int> running[kReplacements + 1] = {};
        std::atomic<long> answered[kReplacements + 1] = {};
        thread_local bool dweller = false;
        auto functionOf = [&](int generation) {
            return [&running, &answered, generation](int) {
                ++running[generation];
                const int answer = generation;
                // Only one caller dwells: callers holding the shared lock at overlapping times would keep the
                // replacing thread out.
                if (dweller)
                    for (const auto until = std::chrono::steady_clock::now() + kDwell;
                         std::chrono::steady_clock::now() < until;) {
                    }
                ++answered[generation];
                --running[generation];
                return answer;
            };
        };
        hook.Install(functionOf(1));
        std::latch started(kCallers);
        std::atomic<bool> done{false};
        std::atomic<int> backwards{0};
        std::atomic<long> calls{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                dweller = i == 0;
                int last = form.call(hook);
                long n = 1;
                started.count_down();
                // A caller yields between its calls: callers that hold the shared lock back to back would keep the
                // replacing thread out.
                while (!done) {
                    std::this_thread::yield();
                    const int generation = form.call(hook);
                    ++n;
                    if (generation < last && generation != 0) ++backwards;
                    if (generation != 0) last = generation;
                }
                calls += n;
            });
        }
        started.wait();
        const auto limit = std::chrono::steady_clock::now() + kLimit;
        int stillRunning = 0;
        bool hung = false;
        for (int g = 2; g <= kReplacements && !hung; ++g) {
            auto old = hook.Install(functionOf(g));
            if (running[g - 1] != 0) ++stillRunning;
            old = nullptr;
            // The next replacement waits until a caller has reached this one (yielding: a loaded machine slows the
            // test instead of stalling it).
            while (answered[g] == 0 && !hung) {
                hung = std::chrono::steady_clock::now() > limit;
                std::this_thread::yield();
            }
        }
        hook.Install({});
        const int afterRemoval = form.call(hook);
        done = true;
        for (std::thread& t : callers) t.join();
        long duringReplacements = 0;
        for (int g = 2; g <= kReplacements; ++g) duringReplacements += answered[g];
        ASSERT_FALSE(hung) << "no caller reached a replacement";
        EXPECT_EQ(stillRunning, 0) << "a replaced function was still running after Install returned";
        EXPECT_EQ(backwards.load(), 0) << "a caller reached a function older than one it had already reached";
        EXPECT_EQ(afterRemoval, 0);
        EXPECT_GE(calls.load(), kCallers);
        EXPECT_GE(duringReplacements, kReplacements - 1) << "the callers called while the replacements happened";
    }
}
