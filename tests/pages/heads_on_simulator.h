#pragma once
// One printhead-controller simulator in this process with the heads of colours 1..n of row 1 on its boards
// 1..n, initialised and ready: the rig of the page tests that check what reaches the heads.
#include <cstdio>

#include "app/data/head_records.h"
#include "app/parameters/ink_parameters.h"
#include "heads_pages_support.h"
#include "printengine/scaled_time.h"
#include "sim/dravmaster/dravmaster.h"
#include "test_util.h"

namespace headstest {

struct HeadsOnSimulator {
    // The columns' inks are the waveform "ABC" in colour 8 unless the test's ink set fills them (fillInks).
    explicit HeadsOnSimulator(int colours, bool fillInks = true) : sim(dravmaster::VirtualOptions(1)) {
        MachineStatusLine.Ready = true;
        Plotter().EmergencyStop = 0;
        Plotter().HeadsPower = 1;
        printengine::SetTimeScale(5);
        Layout(colours, 1);
        for (int c = 0; c < 8; ++c) {
            for (int r = 0; r < 8; ++r) SetParmId(HeadFieldId(kHeadPortBase, c, r), r == 0 ? 11 + c : 0);
            if (!fillInks) continue;
            std::snprintf(ColumnInks[c].inkName, sizeof ColumnInks[c].inkName, "ABC");
            std::snprintf(InkSetParms.InkWaveform[c], sizeof InkSetParms.InkWaveform[c], "ABC");
            ColumnInks[c].colourIndex = InkSetParms.ColorIndex[c] = 8;
            ColumnInks[c].inUse = ColumnInks[c].enabled = true;
        }
        SetParm("Status.BoardsPower", 1);
        started = sim.Start();
        if (!started) return;
        HEAD_SetState(6);
        HEAD_SetState(1);
        started = qvtest::eventually([] { return !printengine::HeadsInitRunning(); }, std::chrono::seconds(20)) &&
                  HeadsState.load() == printengine::kHeadsReady;
    }
    ~HeadsOnSimulator() {
        HEAD_SetState(0);
        sim.Stop();
        MachineStatusLine.Ready = false;
        Plotter().HeadsPower = 0;
        printengine::SetTimeScale(1);
    }
    HeadsOnSimulator(const HeadsOnSimulator&) = delete;
    HeadsOnSimulator& operator=(const HeadsOnSimulator&) = delete;

    dravmaster::Controller sim;
    bool started = false;
};

}  // namespace headstest
