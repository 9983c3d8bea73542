#pragma once
// What the job tests share: an application with the job parameters, a head layout, RIP job parameters, and
// the end of whatever job a case left running.
#include <cstring>

#include "engine_fixture.h"
#include "machine/machine_env.h"
#include "printengine/head_channels.h"
#include "printengine/head_init.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_modes.h"
#include "state/machine_model.h"

namespace job_test {
using namespace printengine;

struct JobApp : engine_test::EngineApp {
    JobApp() : EngineApp({}, false, declare) {}
    // The key-less values the job start reads by id, as the application declares them.
    static void declare() {
        static std::int32_t inkCounting, autoClean, autoCleanDistance, autoCleanColours[8];
        static float mediaHeadGap;
        KeepParmInRegistry(new QVFparm("InkCounting", 0, 0, 1, &inkCounting, kIdInkCounting, "%d"));
        KeepParmInRegistry(new QVFparm("AutoCleanMode", 0, 0, 1, &autoClean, kIdAutoCleanMode, "%d"));
        KeepParmInRegistry(
            new QVFparm("AutoCleanDistance", 0, 0, 1000, &autoCleanDistance, kIdAutoCleanDistance, "%d"));
        for (int c = 0; c < 8; ++c)
            KeepParmInRegistry(new QVFparm(nullptr, 0, 0, 1, &autoCleanColours[c], kIdAutoCleanColour + c, "%d"));
        KeepParmInRegistry(new QVFparm(nullptr, 0, 0, 50, &mediaHeadGap, kIdMediaHeadGap, "%.2lf"));
    }
};

// The head geometry of a model's nozzle group, the layout, then the machine's modes.
inline void Layout(int model, int colours, int rows) {
    MachineModelCode = static_cast<std::int8_t>(model);
    const int factor = NozzleGroupFactorOf(model);
    HeadDpiY = 600 / factor;
    HeadNozzlesUsed = factor == 1 ? 2558 : 2656 / factor;
    HeadNozzlesData = factor == 1 ? 2558 : 2656;
    HeadRowGap = factor == 4 ? 688 : factor == 2 ? 624 : 432;
    engine_test::SetParm("HeadsLayout.NumberOfColors", colours);
    engine_test::SetParm("HeadsLayout.HeadsPerColor", rows);
    engine_test::SetParm("HeadsLayout.NumberOfHeads", 1);
    ResetPrintModes();
    PRINTMODE_Init();
}

inline JobHeader Rip(int width, int height, int x, int y, int passes, int level, int direction = 0, int hq = 0) {
    JobHeader j{};
    std::strcpy(j.name, "job");
    std::strcpy(j.uuid, "0123-4567");
    std::strcpy(j.orderNumber, "ORD-7");
    j.width = width;
    j.height = height;
    j.xResolution = x;
    j.yResolution = y;
    j.passes = passes;
    j.direction = direction;
    j.hq = hq;
    j.advances[kIndexInputBits] = 4;
    j.advances[kIndexLevelCode] = level;
    j.levelMap[1] = 1;
    j.levelMap[2] = 2;
    j.levelMap[3] = 3;
    return j;
}

// Ends a running job (as aborted) and forgets the records.
inline void Finish() {
    if (JobState != kJobNone) {
        JOB_Abort(0, 0, 0);
        JOB_End();
    }
    ClearJobHeader();
    ClearMemoryRecords();
}

class JobTest : public ::testing::Test {
protected:
    void SetUp() override { SetTimeScale(50); }
    void TearDown() override {
        Finish();
        HoldLineConsumer(false);
        MachineModelCode = 0;
        ResetPrintModes();
        SetTimeScale(1);
    }
    JobApp app;
};
}  // namespace job_test
