// A command the window's command thread runs holds the machine on loan: refused once the program's stop was asked
// for, it is not run and the log says why; while another thread holds the machine alone (a build, a restart) it
// waits, and runs once the machine is lent again, or, past the join limit, is not run and says the machine is being
// rebuilt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/panel/kvr_panel.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_use.h"
#include "page_bench.h"
#include "pages/page_helpers.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;

constexpr int kCommandId = 1907;
// Long enough for a command thread that was not held back to have run its command many times over.
constexpr auto kHeldFor = std::chrono::milliseconds(300);

// A button whose command runs on the window's command thread, as the diagnostics page's moves do.
class CommandPage : public QVFpage {
public:
    CommandPage() : QVFpage("LoanCommandPage") {}
    void DeclareControls(QVFpage* target) override {
        ClearControls();
        target->AddControl(1, 0, 0, 0, 0, 2, 1, nullptr, UI_KIND_BUTTON, kCommandId, "ID_LOAN_COMMAND", "Run");
    }
    bool OnCommand(int id, bool down) override {
        if (id != kCommandId) return OnUnhandledCommand(id, down);
        // Released on the panel: handed to the command thread, which calls back with down set.
        if (!down) {
            if (owner) owner->StartAsync(id, true);
        } else if (std::this_thread::get_id() != uiThread) {
            ++runs;
        }
        return true;
    }
    const std::thread::id uiThread = std::this_thread::get_id();
    std::atomic<int> runs{0};
};

// The machine held alone by a thread of its own, as a build holds it, until Release.
class AloneHolder {
public:
    AloneHolder()
        : thread_([this] {
              MachineAlone alone(std::chrono::steady_clock::now() + std::chrono::seconds(5));
              std::unique_lock lock(mutex_);
              held_ = static_cast<bool>(alone);
              changed_.notify_all();
              changed_.wait(lock, [this] { return released_; });
          }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_.has_value(); });
    }
    ~AloneHolder() {
        Release();
        thread_.join();
    }
    bool Held() const { return held_.value_or(false); }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> held_;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace

TEST(PanelCommandLoans, ARefusedCommandIsNotRunAndOneHeldBackRunsOnceTheMachineIsLentAgainOrSaysWhyNot) {
    CommandPage page;
    PageBench bench({.model = "12"});
    ASSERT_TRUE(bench.Show("LoanCommandPage"));
    const std::string notRun = "Command " + std::to_string(kCommandId) + " not run: the machine stops";

    {
        // The program's stop was asked for: no loan, no command.
        const qvtest::LogRingCapture log;
        MachineCloseLoans();
        ASSERT_TRUE(bench.Touch(kCommandId));
        const bool idle = bench.WaitCommands();
        MachineOpenLoans();
        ASSERT_TRUE(idle);
        EXPECT_EQ(page.runs.load(), 0);
        EXPECT_TRUE(log.Holds(notRun)) << "no log line \"" << notRun << "\"";
    }
    {
        // A build holds the machine alone: the command waits for its loan instead of running beside the build.
        const qvtest::LogRingCapture log;
        AloneHolder build;
        ASSERT_TRUE(build.Held());
        ASSERT_TRUE(bench.Touch(kCommandId));
        const auto heldUntil = std::chrono::steady_clock::now() + kHeldFor;
        while (std::chrono::steady_clock::now() < heldUntil) {
            bench.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(page.runs.load(), 0) << "the command ran while the machine was held alone";
        EXPECT_EQ(bench.Panel().AsyncCommandId(), kCommandId);
        build.Release();
        ASSERT_TRUE(bench.WaitCommands());
        EXPECT_EQ(page.runs.load(), 1);
        EXPECT_FALSE(log.Holds("not run")) << "the command was refused instead of awaited";
    }
    {
        // A build that holds the machine past the join limit: the command is refused, and says why.
        struct ShortLimit {
            ShortLimit() { SetCtrlInitTiming({.threadJoinLimitMs = 200}); }
            ~ShortLimit() { SetCtrlInitTiming({}); }
        } shortLimit;
        const qvtest::LogRingCapture log;
        AloneHolder build;
        ASSERT_TRUE(build.Held());
        ASSERT_TRUE(bench.Touch(kCommandId));
        const bool idle = bench.WaitCommands();
        build.Release();
        ASSERT_TRUE(idle) << "the command waited past the limit";
        EXPECT_EQ(page.runs.load(), 1) << "the command ran while the machine was held alone";
        const std::string rebuilt = "Command " + std::to_string(kCommandId) + " not run: the machine is being rebuilt";
        EXPECT_TRUE(log.Holds(rebuilt)) << "no log line \"" << rebuilt << "\"";
    }
}
