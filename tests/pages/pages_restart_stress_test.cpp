// Pages the UI thread ticks while restarts of the machine controller build model 12 again and again on its device
// models: no page reads a unit while a build releases it or after (AddressSanitizer sees any read of a freed unit,
// the test's own record any read a release did not wait for), and every restart builds the machine again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_hooks.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "restart_rig.h"
#include "pages/startup_page.h"
#include "scoped_hook.h"
#include "sim/devices/flexi.h"
#include "stepped_machine.h"
#include "stepped_restarts.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;
using pagetest::ShortRestarts;

constexpr int kRestarts = 12;
constexpr auto kRestartLimit = std::chrono::seconds(30);
// How long a page's read of the unit lasts: long beside the moment a build takes to free it, so that a build that
// did not wait for the read frees the unit inside it.
constexpr auto kLinger = std::chrono::milliseconds(5);
// The safety network's line byte 7: its status and "Operational".
constexpr std::uint8_t kLineOperational = 0x81;

// The reads of the lingering units of one test, kept apart from them so that the test reads it after they went.
struct ReadRecord {
    std::atomic<int> reads{0};
    std::atomic<int> underWay{0};
    std::atomic<int> freedDuringRead{0};
};

// A unit the model's builder made, in its slot behind a driver of the test's own whose reads linger before they
// reach the unit; freed with the unit by the next build, as the builder's unit would be.
class LingeringUnit : public QVFdrv {
public:
    LingeringUnit(QVFdrv* unit, std::shared_ptr<ReadRecord> record) : unit_(unit), record_(std::move(record)) {}
    ~LingeringUnit() override {
        if (record_->underWay.load() > 0) ++record_->freedDuringRead;
        ReleaseRef(static_cast<QVFauto*>(nullptr), &unit_);
    }
    int Get(const char* key, void* out, int axis) override {
        // What a build that does not wait frees during the read is only reached through these.
        QVFdrv* const unit = unit_;
        const std::shared_ptr<ReadRecord> record = record_;
        ++record->underWay;
        ++record->reads;
        std::this_thread::sleep_for(kLinger);
        const int answer = unit->Get(key, out, axis);
        --record->underWay;
        return answer;
    }
    int Set(const char* key, const char* text, int value) override { return unit_->Set(key, text, value); }
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override {
        unit_->BindDigitalInput(module, point, variable);
    }
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override {
        unit_->BindAnalogInput(module, point, variable);
    }

private:
    QVFdrv* unit_;
    std::shared_ptr<ReadRecord> record_;
};

struct PageCase {
    const char* page;
    QVFdrv* PLOTTER::*slot;  // the unit the page reads every tick
};

class PagesDuringRestarts : public testing::TestWithParam<PageCase> {};

}  // namespace

TEST_P(PagesDuringRestarts, EveryTickReadsItsUnitBeforeOrAfterEachBuildNeverDuringIt) {
    const PageCase& c = GetParam();
    PageBench bench({.model = "12", .level = 3, .stepped = true});
    const qvtest::SteppedRestarts busStops;
    // The heads are not this test's: a restart of model 12 restarts them too.
    const qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [](std::uint32_t) { return 0; });
    UI_PAGE_StartupPage::ResetProcessState();
    const ShortRestarts restarts;
    ASSERT_NE(Plotter().*c.slot, nullptr) << "model 12 has no such unit";
    // The safety network up and operational, so that the start page lists the safety controller's status.
    auto safety = std::dynamic_pointer_cast<qv::sim::FlexiModel>(bench.Machine()->Device("SafetyPLC"));
    ASSERT_NE(safety, nullptr);
    safety->setLine(0, kLineOperational);
    bench.Tick(2);
    ASSERT_EQ(Plotter().SafetyGatewayOperational, 1);
    ASSERT_TRUE(bench.Show(c.page));
    const qvtest::LogRingCapture log;
    const auto record = std::make_shared<ReadRecord>();

    int ticks = 0;
    for (int restart = 0; restart < kRestarts; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        PLOTTER& machine = Plotter();
        ASSERT_NE(machine.*c.slot, nullptr);
        machine.*c.slot = new LingeringUnit(machine.*c.slot, record);
        // A restart returns at once and builds on its own thread: the ticks go on until that thread has ended. It is
        // asked for while the page's second read of this unit lingers, so that its release meets a read under way.
        std::atomic<bool> restarted{false};
        const int readsBefore = record->reads.load();
        std::thread asker([&] {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!(record->reads.load() >= readsBefore + 2 && record->underWay.load() > 0) &&
                   std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            CTRL_Init(2);
            restarted = CTRL_JoinBackgroundThreads(static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(kRestartLimit).count()));
        });
        // The UI thread's ticks go on through the restart: the panel's clock and its messages, no cycles (the
        // build adds and removes the bus devices they would step).
        const auto end = std::chrono::steady_clock::now() + kRestartLimit;
        do {
            // A restart shows the start page: the page is shown again at once, as an operator would.
            if (std::string(bench.Panel().CurrentPage()->Name()) != c.page) bench.Show(c.page);
            bench.Clock().AdvanceMillis(PageBench::kTickMs);
            bench.Pump();
            ++ticks;
        } while (!(restarted && MachineStatusLine.Ready.load()) && std::chrono::steady_clock::now() < end);
        asker.join();
        ASSERT_TRUE(restarted.load()) << "the restart's thread did not end";
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
        ASSERT_TRUE(MachineStatusLine.Ready.load()) << "the restart did not build the machine again";
    }

    EXPECT_EQ(record->freedDuringRead.load(), 0) << "a build freed a unit while a page read it";
    EXPECT_GT(record->reads.load(), kRestarts) << "the page hardly read its unit (" << ticks << " ticks)";
    EXPECT_FALSE(log.Holds("Machine units not released"));
    EXPECT_FALSE(log.Holds("refused"));
}

INSTANTIATE_TEST_SUITE_P(Pages, PagesDuringRestarts,
                         testing::Values(PageCase{"StartupPage", &PLOTTER::SafetyPlc},
                                         PageCase{"InkSupplyParms3", &PLOTTER::PmuIssBoard}),
                         [](const auto& info) { return std::string(info.param.page); });
