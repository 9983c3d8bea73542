#pragma once
// A restart of the machine controller whose build stops between the release of the old units and the new units,
// until Finish: meanwhile every read of the machine by another thread is refused, as while a real build runs.
//
//   HeldBuild build;          // after the machine's start (CTRL_Init(1))
//   ASSERT_TRUE(build.Begin());
//   ...                       // ticks and touches that read the machine are refused
//   ASSERT_TRUE(build.Finish());
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "app/data/event_record.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_hooks.h"
#include "scoped_hook.h"
#include "test_util.h"

namespace pagetest {

class HeldBuild {
public:
    HeldBuild() {
        SetCtrlInitTiming({.restartDelayMs = 1, .cappingStartMs = 1, .cappingStopMs = 1, .threadJoinLimitMs = 5000});
    }
    ~HeldBuild() {
        Finish();
        SetCtrlInitTiming({});
    }
    HeldBuild(const HeldBuild&) = delete;
    HeldBuild& operator=(const HeldBuild&) = delete;

    // A restart asked for as the panel's command thread asks for one; true once its build holds.
    bool Begin() {
        asker_ = std::thread([] { CTRL_Init(2); });
        return qvtest::eventually([this] { return held_.load(); });
    }
    // Lets the build go on; true once the machine is built again.
    bool Finish() {
        goesOn_ = true;
        if (asker_.joinable()) asker_.join();
        return CTRL_JoinBackgroundThreads(10000);
    }

private:
    std::atomic<bool> held_{false}, goesOn_{false};
    std::thread asker_;
    // The build's "Initializing" event comes once the old units are released, before the new ones are made.
    qvtest::ScopedHook<std::int32_t(std::int32_t, const char*, const char*)> events_{
        machine_hooks::AddEventText, [this](std::int32_t code, const char*, const char*) {
            if (code != kEventCodeInitializing || goesOn_) return 0;
            held_ = true;
            while (!goesOn_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        }};
    // The heads are not the test's: a restart of these models restarts them too.
    qvtest::ScopedHook<int(std::uint32_t)> heads_{machine_hooks::HEAD_SetState, [](std::uint32_t) { return 0; }};
};

}  // namespace pagetest
