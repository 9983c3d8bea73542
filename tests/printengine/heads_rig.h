#pragma once
// Heads started against controller simulators: in-process ones ("-vk -simulator": no program is spawned), on
// a machine of the given model that is ready, powered and homed.
#include <memory>
#include <vector>

#include "app/data/head_records.h"
#include "engine_fixture.h"
#include "machine/plotter.h"
#include "printengine/head_init.h"
#include "sim/dravmaster/dravmaster.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"
#include "test_util.h"

namespace engine_test {

struct ModelChoice {
    explicit ModelChoice(int model) { MachineModelCode = static_cast<std::int8_t>(model); }
    ~ModelChoice() { MachineModelCode = 0; }
};

class HeadsRig {
public:
    // declareMore: further parameters the application declares before it loads them.
    explicit HeadsRig(int controllers, std::vector<std::string> switches = {"-vk", "-simulator"}, int model = 12,
                      void (*declareMore)() = nullptr)
        : model_(model), app(std::move(switches), false, declareMore) {
        for (int k = 0; k < controllers; ++k)
            sims.push_back(std::make_unique<dravmaster::Controller>(dravmaster::VirtualOptions(k + 1)));
        MachineStatusLine.Ready = true;
        Plotter().EmergencyStop = 0;
        // Waits pass 5 times faster, while a command keeps a second: enough on a busy machine.
        printengine::SetTimeScale(5);
    }
    ~HeadsRig() {
        HEAD_SetState(0);
        for (auto& s : sims) s->Stop();
        MachineStatusLine.Ready = false;
        printengine::SetTimeScale(1);
    }
    // colours x rows heads, colour c of row r on board c + 1 of controller r + 1.
    void Layout(int colours, int rows) {
        SetParm("HeadsLayout.NumberOfColors", colours);
        SetParm("HeadsLayout.HeadsPerColor", rows);
        SetParm("HeadsLayout.NumberOfHeads", 1);
        for (int c = 0; c < 8; ++c)
            for (int r = 0; r < 8; ++r) SetPort(c, r, 10 * (r + 1) + c + 1);
    }
    bool StartSims() {
        for (auto& s : sims)
            if (!s->Start()) return false;
        return true;
    }
    // Prepares and initialises the heads; true when the initialisation ended within the limit.
    bool Init(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        HEAD_SetState(6);
        HEAD_SetState(1);
        return qvtest::eventually([] { return !printengine::HeadsInitRunning(); }, limit);
    }
    // Inks on the first n columns, so that voltages are read and waveforms chosen.
    void Inks(int columns, const char* ink = "ABC", int colourIndex = 8) {
        for (int c = 0; c < columns; ++c) {
            std::snprintf(ColumnInks[c].inkName, sizeof ColumnInks[c].inkName, "%s", ink);
            ColumnInks[c].colourIndex = static_cast<std::uint8_t>(colourIndex);
            ColumnInks[c].inUse = ColumnInks[c].enabled = true;
        }
    }

    ModelChoice model_;
    EngineApp app;
    std::vector<std::unique_ptr<dravmaster::Controller>> sims;
};

}  // namespace engine_test
