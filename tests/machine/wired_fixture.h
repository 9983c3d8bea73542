#pragma once
// What the wired machine tests share: each case runs itself again inside a private network namespace with the
// machine network's addresses, an application that records every error it accepts and hands it to the command
// layer, and waits of the gateways, the service threads and the start-up sequence short enough for a test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/kvr_app.h"
#include "automation/gateway/vzb204.h"
#include "frameworklib/core/app/error_registry.h"
#include "machine/ctrl_command.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_startup.h"
#include "machine/ctrl_timed_events.h"
#include "sim/machines/belt_rig.h"
#include "test_util.h"

namespace wired_test {

class WiredApp : public KvrApp {
public:
    explicit WiredApp(const std::string& option) { ParseCommandLine({"ORUfw64", option}); }
    bool SetError(const ErrorRecord& e) override {
        {
            std::lock_guard lock(mutex);
            errors.push_back(std::to_string(e.code) + "/" + std::to_string(e.value1) + " " + e.deviceName + " " +
                             e.message);
        }
        CTRL_OnUnitError(&e);
        return true;
    }
    std::vector<std::string> Errors() {
        std::lock_guard lock(mutex);
        return errors;
    }
    std::mutex mutex;
    std::vector<std::string> errors;
};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct ShortWaits {
    ShortWaits() {
        SetServiceThreadTiming({20, 10, 20});
        SetCtrlInitTiming({300, 50, 10, 10000});
        SetStartupTiming({50, 50, 50, 200, 100, 100, 100, 100});
        vzb::Timing& t = vzb::timing();
        t = vzb::Timing{};
        t.connectWindowMs = 5000;
        t.connectPauseMs = 20;
        t.connectRetryMs = 20;
        t.replyTimeoutMs = 3000;
        t.silenceMs = 3000;
        t.heartbeatMs = 50;
        t.resetMs = 50;
        t.scanSettleMs = 10;
        t.startSettleMs = 10;
        t.statusPollMs = 20;
        t.statusLimitMs = 5000;
    }
    ~ShortWaits() {
        SetServiceThreadTiming({});
        SetCtrlInitTiming({});
        SetStartupTiming({});
        vzb::timing() = vzb::Timing{};
    }
};

// Outside the namespace: runs the current test again inside one, checks its result and answers true; the test
// then returns. Inside: answers false and the test goes on. Skips when no namespace can be made.
inline bool RanInPrivateNetwork() {
    if (std::getenv("QV_NETNS_INSIDE")) return false;
    if (qvtest::run("unshare -rn true 2>/dev/null").exitCode != 0) {
        [] { GTEST_SKIP() << "no private network namespace"; }();
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string addresses;
    for (const std::string& a : beltrig::Addresses()) addresses += " && ip addr add " + a + " dev lo";
    const auto r = qvtest::run("QV_NETNS_INSIDE=1 unshare -rn -- /bin/sh -c 'ip link set lo up" + addresses +
                               " && exec \"$0\" \"$@\"' " + self + " --gtest_filter=" + filter + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return true;
}

}  // namespace wired_test
