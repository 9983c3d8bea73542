#pragma once
// What the print-engine tests share: an application with the engine's switches, the head parameters, and
// controllers 1..n connected through the real link to whatever serves their command ports.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "engine_parameters.h"
#include "frameworklib/core/app/error_registry.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "printengine/engine_hooks.h"
#include "printengine/print_job_control.h"
#include "printengine/qvhc_link.h"
#include "printengine/scaled_time.h"
#include "test_util.h"

namespace engine_test {

// The application with its switches and the print engine's parameters, declared with their defaults and loaded
// from an empty folder.
class EngineApp : public QVFapp {
public:
    // withMachine: the machine's keys these tests set as well.
    // declareMore: further parameters a test declares before the load.
    explicit EngineApp(std::vector<std::string> switches = {"-vk"}, bool withMachine = false,
                       void (*declareMore)() = nullptr) {
        Switches(std::move(switches));
        ResetParmRegistry();
        SetParmFolder(parmFolder_.str());
        SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
        DeclareEngineParameters(withMachine);
        if (declareMore) declareMore();
        Load();
        // The acknowledges start the printer control thread: here it moves nothing unless a test asks for it.
        printengine::hooks::PrinterControlBody.Install([] {});
        // The machine's head calls reach this engine, as the application connects them.
        printengine::ConnectMachineHeads();
    }
    ~EngineApp() override {
        printengine::hooks::PrinterControlBody.Install({});
        ResetParmRegistry();
        SetParmFolder("");
        SetParmSaverTiming({});
    }
    // Errors raised: code and values.
    bool SetError(const ErrorRecord& e) override {
        std::lock_guard lock(errorMutex_);
        errors_.push_back({e.code, e.value1, e.value2, e.value3});
        return false;
    }
    std::vector<std::array<int, 4>> Errors() {
        std::lock_guard lock(errorMutex_);
        return errors_;
    }
    void ClearErrors() {
        std::lock_guard lock(errorMutex_);
        errors_.clear();
    }
    void Switches(std::vector<std::string> switches) {
        switches.insert(switches.begin(), "ORUfw64");
        ParseCommandLine(switches);
    }

private:
    qvtest::TempDir parmFolder_;
    std::mutex errorMutex_;
    std::vector<std::array<int, 4>> errors_;
};

inline void SetParm(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    ASSERT_NE(p, &ParmFallback) << key;
    p->SetValue(value, false);
}

inline void SetPort(int colour, int row, int code) {
    char key[64];
    std::snprintf(key, sizeof key, "HeadsLayout.Color%dRow%d.Port", colour + 1, row + 1);
    SetParm(key, code);
}

// Controllers 1..count, one head each (colour c on board 1 of controller c + 1), connected; false when one
// of them could not be reached.
inline bool ConnectControllers(int count) {
    SetParm("HeadsLayout.NumberOfColors", count);
    SetParm("HeadsLayout.HeadsPerColor", 1);
    SetParm("HeadsLayout.NumberOfHeads", 1);
    for (int c = 0; c < count; ++c) SetPort(c, 0, 10 * (c + 1) + 1);
    printengine::LoadHeadsLayout();
    bool all = true;
    for (int k = 0; k < count; ++k) {
        CommandSocket[k] = QVHC_Connect(k + 1, 1, printengine::kCommandPort, 5);
        all = all && CommandSocket[k] != 0;
    }
    return all;
}

inline void CloseControllers() {
    for (auto& s : CommandSocket) QVHC_CloseSocket(s.exchange(0));
    printengine::ClearControllerTables();
    printengine::SetTimeScale(1);
}

}  // namespace engine_test
