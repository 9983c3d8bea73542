#pragma once
// The program's own boot thread on a model's stepped machine (stepped_machine.h), for the tests that run it whole:
// the application that records the errors raised while the machine starts, and the machine's clock as the boot
// needs it.
#include <chrono>
#include <string>
#include <vector>

#include "app/run/kvr_program.h"
#include "boot_clock.h"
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

// How long one of the boot's housekeeping sleeps waits on the real clock (BootClock): briefly, so that its loop
// goes on.
inline constexpr std::chrono::milliseconds kHousekeepingSlice{20};

}  // namespace boottest
