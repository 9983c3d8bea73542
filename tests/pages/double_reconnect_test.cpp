// "Reconnect" pressed twice in a row on the mechanical parameters page of model 12's stepped machine, as operators
// do, both presses reaching the page: one rebuild answers both. No start is refused, no event 123 is written, and
// the machine is up again within one restart: the second press waits for no limit, even with the restart's pause
// longer than its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "app/data/event_record.h"
#include "frameworklib/ui/qvfpage.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_hooks.h"
#include "page_bench.h"
#include "restart_rig.h"
#include "scoped_hook.h"
#include "state/printer_state.h"
#include "stepped_restarts.h"

namespace {

using pagetest::PageBench;

constexpr const char* kMechanicalTree = "MechanicalParametersTree";
constexpr int kReconnectButton = 1454;
// The restart's pause, longer than its limit: a second restart that waited for the first's hold would be refused.
constexpr int kReconnectPauseMs = 1000;
constexpr int kReconnectLimitMs = 600;

int linesWith(const std::vector<std::string>& texts, const std::string& part) {
    return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                          [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

}  // namespace

TEST(ReconnectPressedTwice, Model12RebuildsOnceWithoutARefusal) {
    PageBench bench({.model = "12", .level = 5, .stepped = true});
    // The heads are not this test's: a restart of model 12 restarts them too.
    const qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [](std::uint32_t) { return 0; });
    const pagetest::ShortRestarts restarts;
    SetCtrlInitTiming({.restartDelayMs = kReconnectPauseMs, .cappingStartMs = 1, .cappingStopMs = 1,
                       .threadJoinLimitMs = kReconnectLimitMs});
    const qvtest::SteppedRestarts busStops;
    ASSERT_TRUE(bench.Show(kMechanicalTree));
    const qvtest::LogRingCapture log;

    // Both presses reach the page before the restart shows the start page.
    QVFpage* tree = QVFpage::Find(kMechanicalTree);
    ASSERT_NE(tree, nullptr);
    const auto pressed = std::chrono::steady_clock::now();
    EXPECT_TRUE(tree->OnCommand(kReconnectButton, false));
    EXPECT_TRUE(tree->OnCommand(kReconnectButton, false));
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(30000));
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count();

    const std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(linesWith(texts, "startup..."), 1) << "not one rebuild for the two presses";
    EXPECT_EQ(linesWith(texts, "Machine ready"), 1);
    EXPECT_EQ(linesWith(texts, "refused"), 0);
    for (const EventRecord& event : bench.App().ReadEventLog())
        EXPECT_NE(event.Code, kEventCodeStartRefused) << event.Description << " / " << event.Notes;
    EXPECT_LT(tookMs, kReconnectPauseMs + kReconnectLimitMs) << "the second press waited for the first's limit";
    EXPECT_TRUE(MachineStatusLine.Ready.load());
    EXPECT_EQ(PrinterState(), printer_state::kBuilt);
    if (HasFailure())
        for (const std::string& line : log.Lines()) std::cerr << "log: " << line << "\n";
    SetCtrlInitTiming({});
}
