/*
 * Checks the library's life cycle through its global state: which singletons exist after
 * qv::initialize with given flags, and that qv::shutdown removes them. The tests share that state
 * within one process, so each one that initializes must also shut down.
 */
#include <gtest/gtest.h>

#include "corelib/log/log_manager.h"
#include "corelib/qv.h"
#include "corelib/system/platform_manager.h"

using qv::log::LogManager;
using qv::system::PlatformManager;

TEST(Library, InitializeAndShutdownByFlag) {
    struct Case {
        int flags;
        bool logManager;
    };
    // Bit 2 brings the log manager; the platform manager comes with any of these flags, even 0.
    for (Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}}) {
        SCOPED_TRACE(c.flags);
        ASSERT_TRUE(qv::initialize(c.flags));
        EXPECT_TRUE(PlatformManager::exists());
        EXPECT_EQ(LogManager::exists(), c.logManager);
        qv::shutdown();
        EXPECT_FALSE(PlatformManager::exists());
        EXPECT_FALSE(LogManager::exists());
        EXPECT_EQ(PlatformManager::instance(), nullptr);
    }
}

TEST(Library, ShutdownWithoutInitializeAndTwice) {
    qv::shutdown();
    qv::initialize(0);
    qv::shutdown();
    qv::shutdown();
    EXPECT_FALSE(PlatformManager::exists());
}

TEST(Library, SecondInitializeIsRefused) {
    qv::initialize(0);
    PlatformManager* first = PlatformManager::instance();
    // True here means the library is up, not that flag 2 took effect: the first flags and objects
    // stay.
    EXPECT_TRUE(qv::initialize(2));
    EXPECT_EQ(PlatformManager::instance(), first);
    EXPECT_FALSE(LogManager::exists());
    EXPECT_EQ(qv::initFlags(), 0);
    qv::shutdown();
    EXPECT_FALSE(PlatformManager::exists());
}

TEST(Library, EarlyDestroyedLogManagerIsSkipped) {
    qv::initialize(2);
    LogManager::destroy();
    EXPECT_FALSE(LogManager::exists());
    qv::shutdown();
    EXPECT_FALSE(PlatformManager::exists());
}

TEST(Library, Version) {
    EXPECT_STREQ(qv::version(), "1.1.6");
}
