// The page bench on a stepped machine: the program's own machine built against the model's device models, and a
// drive's state in its model reaching a page within one tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/qvfdrv.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_hooks.h"
#include "machine/models/build_models_12_13.h"
#include "machine/plotter.h"
#include "machine/units/moving_roll.h"
#include "page_bench.h"
#include "scoped_hook.h"
#include "stepped_machine.h"
#include "stepped_restarts.h"

namespace {

using pagetest::BenchOptions;
using pagetest::PageBench;

constexpr int kReadyLed = 1900;

// A page that shows whether the X axis is ready, as a diagnostics page reads it.
class ProbePage : public QVFpage {
public:
    ProbePage() : QVFpage("SteppedProbe") {}
    void DeclareControls(QVFpage*) override {
        ClearControls();
        AddControl(1, 0, 0, 0, 0, 2, 0.5, nullptr, UI_LED, kReadyLed, "ID_PROBE", "X");
    }
    void Update(bool) override {
        QVFdrv* x = Plotter().XAxisUnit;
        const bool ready = x && x->axes[Plotter().XAxisIndex].ready;
        FindWidget(kReadyLed)->SetOn(ready ? 1 : 0);
    }
};

// Model 12's keypad takes the panel's roll jog buttons as inputs of its own: a build while a page that lists
// neither is shown binds them all the same, so a press of either reaches the moving roll's buttons.
TEST(SteppedBench, TheKeypadTakesThePanelsRollJogButtonsWhicheverPageShowedAtTheBuild) {
    PageBench bench({.model = "12", .stepped = true});
    ProbePage probe;
    ASSERT_TRUE(bench.Show("SteppedProbe"));
    const qvtest::SteppedRestarts busStops;
    const qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [](std::uint32_t) { return 0; });
    SetCtrlInitTiming({.restartDelayMs = 10, .cappingStartMs = 1, .cappingStopMs = 1, .threadJoinLimitMs = 10000});
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(30000));
    SetCtrlInitTiming({});
    ASSERT_TRUE(bench.Show("SteppedProbe"));
    struct Case {
        int button;
        const ImageVar<std::uint8_t>& pressed;
    };
    for (const Case& c : {Case{models12_13::kRollJogRevButton, RollButtons.RollRev}, Case{models12_13::kRollJogFwdButton, RollButtons.RollFwd}}) {
        SCOPED_TRACE(c.button);
        bench.Panel().Slot(c.button).pressed = 1;
        bench.Tick();
        EXPECT_EQ(c.pressed, 1) << "the panel's button did not reach the keypad";
        bench.Panel().Slot(c.button).pressed = 0;
        bench.Tick();
        EXPECT_EQ(c.pressed, 0);
    }
}

TEST(SteppedBench, ADriveMadeReadyInItsModelReachesThePageWithinOneTick) {
    PageBench bench({.model = "12", .stepped = true});
    ProbePage probe;
    ASSERT_TRUE(bench.Show("SteppedProbe"));
    bench.Tick();
    EXPECT_NE(bench.Dump(kReadyLed).find("on=1"), std::string::npos) << bench.Dump(kReadyLed);

    std::shared_ptr<qv::sim::DeviceModel> x = bench.Machine()->Device("Xaxis");
    ASSERT_NE(x, nullptr);
    x->stickBits(0x6041, 0, 0x08, 0x08);  // the statusword's fault bit
    bench.Tick();
    EXPECT_NE(bench.Dump(kReadyLed).find("on=0"), std::string::npos) << bench.Dump(kReadyLed);
    x->release(0x6041, 0);
    bench.Tick();
    EXPECT_NE(bench.Dump(kReadyLed).find("on=1"), std::string::npos) << bench.Dump(kReadyLed);
}

// Each set starts the program's machine without a field-bus error or a device model missing.
class SteppedModels : public ::testing::TestWithParam<const char*> {};

TEST_P(SteppedModels, TheMachineStartsOnItsDeviceModels) {
    PageBench bench({.model = GetParam(), .stepped = true});
    EXPECT_TRUE(bench.Machine()->Bus().unresolved().empty());
    ASSERT_NE(Plotter().XAxisUnit, nullptr);
    bench.Tick(2);
    EXPECT_EQ(Plotter().XAxisUnit->axes[Plotter().XAxisIndex].ready, 1);
    EXPECT_EQ(bench.Trace().Lines("ErrorDialog"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Models, SteppedModels, ::testing::Values("0", "3", "5", "8", "10", "12", "13"),
                         [](const auto& info) { return std::string("model") + info.param; });

}  // namespace
