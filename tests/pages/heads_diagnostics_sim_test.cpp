// The heads diagnostics page against printhead-controller simulators (in this process, at the virtual
// controllers' ports, in a network of the test's own): the heads start from the board power button, the rows
// follow the boards from connecting to ready, the controllers' error, warning and transfer records, and the
// simulators receive opcodes 41 and 47 with the board masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwidget.h"
#include "log_capture.h"
#include "machine/plotter.h"
#include "netns.h"
#include "page_bench.h"
#include "pages/heads_diagnostics_page.h"
#include "pages/page_helpers.h"
#include "printengine/head_channels.h"
#include "printengine/head_init.h"
#include "printengine/print_modes.h"
#include "printengine/qvhc_link.h"
#include "printengine/scaled_time.h"
#include "sim/dravmaster/dravmaster.h"
#include "state/print_engine_state.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;
using Page = UI_PAGE_HeadsDiagnostics;

void setParm(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    ASSERT_NE(p, nullptr) << key;
    p->SetValue(value, false);
}

std::vector<dravmaster::OpcodeRecord> recordsOf(const dravmaster::Controller& sim, int opcode) {
    std::vector<dravmaster::OpcodeRecord> out;
    for (const auto& r : sim.OpcodeLog())
        if (r.opcode == opcode) out.push_back(r);
    return out;
}

std::string status(PageBench& bench, int q) {
    const std::string line = bench.Widget(Page::kFirstLineId + q)->rawText;
    return line.substr(0, line.find('|'));
}

}  // namespace

TEST(HeadsDiagnosticsSim, RowsAndCommandsAgainstControllerSimulators) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    PageBench bench({.model = "12", .level = 3, .switches = {"-vk", "-simulator"}});
    printengine::SetTimeScale(5);
    std::vector<std::unique_ptr<dravmaster::Controller>> sims;
    for (int k = 0; k < 2; ++k) {
        sims.push_back(std::make_unique<dravmaster::Controller>(dravmaster::VirtualOptions(k + 1)));
        // Boards still starting until the test has seen the rows while the heads initialise.
        sims.back()->SetBootStates({0});
        sims.back()->SetBoardStatus(1);
        ASSERT_TRUE(sims.back()->Start());
    }
    struct Stop {
        std::vector<std::unique_ptr<dravmaster::Controller>>& sims;
        ~Stop() {
            HEAD_SetState(0);
            for (auto& s : sims) s->Stop();
            MachineStatusLine.Ready = false;
            JobState = 0;
            printengine::SetTimeScale(1);
        }
    } stop{sims};
    // Two colours of two rows: colour c of row r on board c + 1 of controller r + 1.
    setParm("HeadsLayout.NumberOfColors", 2);
    setParm("HeadsLayout.HeadsPerColor", 2);
    setParm("HeadsLayout.NumberOfHeads", 1);
    for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 2; ++r) QVFparm::GetById(308 + c + 8 * r)->SetValue(10 * (r + 1) + c + 1, false);
    setParm("Status.BoardsPower", 0);
    setParm("Status.HeadsPower", 0);
    MachineStatusLine.Ready = true;
    Plotter().EmergencyStop = 0;
    ASSERT_TRUE(bench.Show("HeadsDiagnostics"));
    bench.Tick();
    EXPECT_EQ(status(bench, 0), " Power off");

    // Board power on (held): the heads start; while they initialise the rows say what they are connecting to.
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Hold(Page::kBoardsPowerId, 3100));
    ASSERT_TRUE(bench.Release(Page::kBoardsPowerId));
    EXPECT_EQ(bench.Trace().Lines("HEAD_SetState"), std::vector<std::string>{"HEAD_SetState(1)"});
    bool sawInitialising = false;
    qvtest::LogRingCapture log;
    ASSERT_TRUE(bench.Until([&] {
        bench.Tick();
        if (!sawInitialising && HeadsState.load() == 2 && status(bench, 0).rfind(" Connecting to", 0) == 0) {
            sawInitialising = true;
            for (auto& s : sims) {
                s->SetBoardStatus(dravmaster::kBoardReady);
                s->SetBootStates({1});
            }
        }
        return !printengine::HeadsInitRunning() && (HeadsState.load() == 3 || HeadsState.load() == 7);
    })) << HeadsState.load() << " " << printengine::HeadsStatusText() << "\n" << [&] {
        std::string all;
        for (const auto& line : log.Lines()) all += line + "\n";
        for (const auto& line : bench.Trace().Lines()) all += "trace " + line + "\n";
        return all;
    }();
    ASSERT_EQ(HeadsState.load(), 3);
    EXPECT_TRUE(sawInitialising);
    bench.Tick();
    for (int q = 0; q < 4; ++q) EXPECT_EQ(status(bench, q), " Ready") << q;
    EXPECT_EQ(bench.Widget(Page::kFirstLedId + 3)->rawText, std::string("2.2 [2/1] "));
    EXPECT_EQ(bench.Widget(Page::kReinitId)->enabled, 1);

    // "Speed test": the connection test's job runs (the page waits for its start), the page shows the job's
    // columns with "Speed test" lit; a second touch stops it and waits for its end.
    // The mode lists of this layout, as an ink set change would rebuild them.
    printengine::ResetPrintModes();
    PRINTMODE_Init();
    qvtest::LogRingCapture speedLog;
    ASSERT_TRUE(bench.Touch(Page::kSpeedTestId));
    ASSERT_NE(JobState.load(), 0) << [&] {
        std::string all;
        for (const auto& line : speedLog.Lines()) all += line + "\n";
        return all;
    }();
    bench.Tick();
    EXPECT_STREQ(bench.Widget(Page::kHeaderLineId)->rawText, " Status|Speed|Errors");
    EXPECT_EQ(bench.Widget(Page::kSpeedTestId)->on, 1);
    EXPECT_EQ(bench.Widget(Page::kBoardsPowerId), nullptr);
    // Stopped once it takes data (a stop request written while the job still sets itself up is overwritten by
    // the set-up; the page's bounded wait covers that case).
    ASSERT_TRUE(qvtest::eventually([] { return JobState.load() >= 2; }));
    ASSERT_TRUE(bench.Touch(Page::kSpeedTestId));
    // The page waits for the job's end only so long (a few seconds at this time scale); on a loaded machine the
    // end may come after the page gave up: the test waits for the end itself.
    EXPECT_TRUE(bench.Until([] { return JobState.load() == 0; })) << JobState.load();
    bench.Tick();
    EXPECT_EQ(bench.Widget(Page::kSpeedTestId)->on, 0);
    ASSERT_NE(bench.Widget(Page::kBoardsPowerId), nullptr);

    // Leaving and showing again: opcode 41 with 0, then 1000, to every controller.
    for (auto& s : sims) s->ClearLog();
    bench.Show("Info_EnvHistory");
    ASSERT_TRUE(bench.Show("HeadsDiagnostics"));
    for (auto& s : sims) {
        const auto records = recordsOf(*s, 41);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].words[0], 0);
        EXPECT_EQ(records[1].words[0], 1000);
    }

    // An error record (bits 2 and 14) on controller 1 board 1, a warning record on board 2: red and yellow.
    std::int32_t errors[8] = {1 << 2 | 1 << 14}, warnings[8] = {0, 1 << 12};
    ASSERT_TRUE(sims[0]->SendLogRecord(2, errors));
    ASSERT_TRUE(sims[0]->SendLogRecord(1, warnings));
    ASSERT_TRUE(qvtest::eventually([] { return BoardErrorFlags[0][0].load() != 0 && HeadStatusWords[0][1].load() != 0; }));
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i) {
        bench.Tick();
        texts.push_back(status(bench, 0));
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), " Board communication failure"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), " Head overtemperature"), texts.end());
    const auto dump = bench.Dump();
    auto colourOf = [&](int id) {
        for (const auto& w : dump)
            if (w.id == id) return w.colour;
        return -1;
    };
    EXPECT_EQ(colourOf(Page::kFirstLedId + 0), static_cast<int>(UI_RED));
    EXPECT_EQ(colourOf(Page::kFirstLedId + 2), static_cast<int>(UI_YELLOW));  // colour 2 row 1: board 2
    EXPECT_EQ(status(bench, 2), " Data link failure");

    // The transfer record: while a job runs the rows show each board's speed and error count.
    std::int32_t counts[8] = {7, 9};
    const std::uint8_t rates[8] = {42, 17};
    ASSERT_TRUE(sims[0]->SendLogRecord(5, counts, rates));
    ASSERT_TRUE(qvtest::eventually([] { return TransferRates[0][1].load() == 17; }));
    JobState = 5;
    bench.Tick();
    bench.Tick();
    EXPECT_STREQ(bench.Widget(Page::kHeaderLineId)->rawText, " Status|Speed|Errors");
    const std::string speed = bench.Widget(Page::kFirstLineId + 2)->rawText;
    EXPECT_EQ(speed.substr(speed.find('|')), "|17 MB/s| 9");
    JobState = 0;
    bench.Tick();
    bench.Tick();

    // Heads power on (held): opcode 47 with 1 and the masks of the layout's boards; off: opcode 47 with 0.
    for (auto& s : sims) s->ClearLog();
    for (auto& mask : BoardMask) mask = 0;
    ASSERT_TRUE(bench.Hold(Page::kHeadsPowerId, 3100));
    ASSERT_TRUE(bench.Release(Page::kHeadsPowerId));
    EXPECT_EQ(BoardMask[0].load(), 3);
    EXPECT_EQ(BoardMask[1].load(), 3);
    for (auto& s : sims) {
        const auto on = recordsOf(*s, 47);
        ASSERT_EQ(on.size(), 1u);
        EXPECT_EQ(on[0].words[0], 1);
    }
    ASSERT_TRUE(bench.Touch(Page::kHeadsPowerId));
    for (auto& s : sims) {
        const auto off = recordsOf(*s, 47);
        ASSERT_EQ(off.size(), 2u);
        EXPECT_EQ(off[1].words[0], 0);
    }
    EXPECT_EQ(BoardMask[0].load(), 0);

    // Board power off: the heads are switched off and the board power output cleared.
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Touch(Page::kBoardsPowerId));
    std::vector<std::string> sent;
    for (const auto& line : bench.Trace().Lines())
        if (line.rfind("HEAD_SetState", 0) == 0 || line.rfind("CTRL_SetOutput", 0) == 0) sent.push_back(line);
    EXPECT_EQ(sent, (std::vector<std::string>{"HEAD_SetState(0)", "CTRL_SetOutput(68, 0)"}));
    bench.Tick();
    EXPECT_EQ(status(bench, 0), " Power off");
}
