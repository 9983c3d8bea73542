// The page bench on a stepped machine: the program's own machine built against the model's device models, and a
// drive's state in its model reaching a page within one tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/qvfdrv.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "stepped_machine.h"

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
