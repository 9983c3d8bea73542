// The XT series against controller simulators: what each board is told at each job's set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "heads_rig.h"
#include "job_fixture.h"
#include "netns.h"
#include "printengine/head_job.h"
#include "machine/machine_env.h"
#include "printengine/job_intake.h"
#include "printengine/print_modes.h"
#include "printengine/test_prints.h"
#include "printengine/test_prints_heads.h"

using namespace engine_test;
using namespace printengine;
using namespace std::chrono_literals;

namespace {
std::vector<dravmaster::OpcodeRecord> recordsOf(const dravmaster::Controller& sim, int opcode) {
    std::vector<dravmaster::OpcodeRecord> out;
    for (const auto& r : sim.OpcodeLog())
        if (r.opcode == opcode) out.push_back(r);
    return out;
}
}  // namespace

// Variant B on two colours of one row: nine jobs, each board's XT words (opcode 44) naming the series' value for
// the tested head and its own setting for the other; the level map 2, 3, 4 (opcode 6) at every job, so the
// tested board's drops are of sizes 2 to 4 only.
TEST(HeadPrintsRig, XtSeriesOnTheBoards) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    HeadsRig rig(1);
    rig.Layout(2, 1);
    rig.Inks(2);
    SetParm("HeadsParms.Color2Row1.StdSpeed.XT", 3);
    SetParm("Status.BoardsPower", 1);
    ASSERT_TRUE(rig.StartSims() && rig.Init() && HeadsState.load() == 3);
    ResetPrintModes();
    PRINTMODE_Init();
    ASSERT_NE(InstalledHeadList.atPosition[0][0], nullptr);
    rig.sims[0]->ClearLog();
    auto done = std::async(std::launch::async, TestPrint_HeadParmsB, 0);
    if (done.wait_for(60s) != std::future_status::ready) {
        JOB_Abort(0, 0, 0);
        done.wait();
        FAIL() << "the series did not end";
    }
    const auto xt = recordsOf(*rig.sims[0], 44);
    const auto levels = recordsOf(*rig.sims[0], 6);
    ASSERT_EQ(xt.size(), 18u);  // two boards per job
    ASSERT_EQ(levels.size(), 9u);
    for (int v = 1; v <= 9; ++v) {
        SCOPED_TRACE(v);
        for (int b = 0; b < 2; ++b) {
            const auto& r = xt[2 * (v - 1) + b];
            const XtRow want = XtFor(b == 0 ? v : 3, 0);
            EXPECT_EQ(r.words[0], b);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.words[1]), 4), want.code) << "board " << b;
            EXPECT_EQ(r.words[2], want.valueA) << "board " << b;
            EXPECT_EQ(r.words[3], want.valueB) << "board " << b;
        }
        EXPECT_EQ(std::vector<int>(levels[v - 1].words + 1, levels[v - 1].words + 5), (std::vector<int>{0, 2, 3, 4}));
    }
    EXPECT_EQ(rig.sims[0]->Drops(0, 1), 0);
    for (int size = 2; size <= 4; ++size) EXPECT_GT(rig.sims[0]->Drops(0, size), 0) << size;
    ResetPrintModes();
}

// The connection test moves blank data to every board: each board receives swathes, all zero.
TEST(HeadPrintsRig, ConnectionTestSendsBlankSwathes) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    HeadsRig rig(1);
    rig.Layout(2, 1);
    rig.Inks(2);
    // A narrow, short test: 60 x 50 mm.
    KeepParmInRegistry(new QVFparm(PARM_INT32, nullptr, 50, 60, 3200, nullptr, ID_TESTWIDTH, "%d"));
    KeepParmInRegistry(new QVFparm(PARM_INT32, nullptr, 50, 50, 100000, nullptr, ID_TESTLENGTH, "%d"));
    ASSERT_EQ(ParmValueById(ID_TESTWIDTH), 60);
    ASSERT_TRUE(rig.StartSims() && rig.Init() && HeadsState.load() == 3);
    ResetPrintModes();
    PRINTMODE_Init();
    rig.sims[0]->ClearLog();
    auto done = std::async(std::launch::async, TEST_HeadsConnection);
    if (done.wait_for(60s) != std::future_status::ready) {
        JOB_Abort(0, 0, 0);
        done.wait();
        FAIL() << "the connection test did not end";
    }
    EXPECT_EQ(recordsOf(*rig.sims[0], 13).at(0).words[0], 1) << "the controller is told it is a connection test";
    for (int b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        const auto swathes = rig.sims[0]->Swathes(b);
        EXPECT_FALSE(swathes.empty());
        std::size_t bytes = 0;
        for (const auto& s : swathes) {
            bytes += s.bytes.size();
            for (std::uint8_t byte : s.bytes) ASSERT_EQ(byte, 0);
        }
        EXPECT_GT(bytes, 0u);
    }
    ResetPrintModes();
}
