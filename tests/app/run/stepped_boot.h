#pragma once
// The program's own boot thread on a model's stepped machine (stepped_machine.h), for the tests that run it whole:
// the application that records the errors raised while the machine starts, and the machine's clock as the boot
// needs it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/run/kvr_program.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/hooks/call_log.h"
#include "recording_app.h"
#include "state/machine_model.h"

namespace boottest {

// The errors raised while the machine starts, recorded, then handled as the program handles them.
class BootApp : public RecordingAppOf<KvrProgram> {
public:
    // arguments: the whole command line, the program's name first.
    explicit BootApp(const std::vector<std::string>& arguments)
        : RecordingAppOf({arguments.begin() + 1, arguments.end()},
                         [this](const ErrorRecord& error) { return KvrApp::SetError(error); }) {}
    std::vector<int> Errors() { return Codes(); }
};

inline std::string modelOption(int code) {
    for (const MachineModelEntry& m : kMachineModels)
        if (m.option && m.code == code) return m.option;
    return {};
}

// Set on the boot thread.
inline thread_local bool onBootThread = false;

// The stepped machine's clock, with one exception: once the boot has reached its housekeeping loop, that loop's
// sleeps wait (briefly, on the real clock) instead of moving the machine's time on by ten seconds each, which
// would leave the drives silent and every command wait expired.
class BootClock : public qvf::control::TimeSource {
public:
    BootClock(qvf::control::TimeSource& machine, const qvf::CallLog& log) : machine_(machine), log_(log) {
        qvf::control::SetTimeSource(this);
    }
    ~BootClock() override { qvf::control::SetTimeSource(&machine_); }
    std::int64_t CounterNs() override { return machine_.CounterNs(); }
    std::int64_t WallUs() override { return machine_.WallUs(); }
    void SleepMs(std::uint32_t milliseconds) override {
        if (!onBootThread || log_.Lines("Listen(1)").empty()) return machine_.SleepMs(milliseconds);
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; });
    }
    // Before the boot thread is asked to stop.
    void Release() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        released_.notify_all();
    }

private:
    qvf::control::TimeSource& machine_;
    const qvf::CallLog& log_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stop_ = false;
};

}  // namespace boottest
