#include <gtest/gtest.h>

#include <string>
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
