/*
 * Runs the automation cycle without a thread: a CycleStepper drives QVFauto on simulated time
 * inside run(), so order, timing and the end after a fatal error can be compared exactly. A
 * function added to the stepper is called before a cycle's receive and plays the outside world,
 * while drivers and tasks write into one Trace. Because this happens on the test's own thread, the
 * trace needs no lock. The bus and its error are shared by the program, so the fixture empties
 * them before a test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/control_helpers.h"
#include "frameworklib/core/control/delay_timer.h"
#include "frameworklib/core/control/interval_timer.h"
#include "sim/stepped/cycle_stepper.h"

namespace {

struct Trace {
    std::vector<std::string> lines;
    int cycle = 0;
};

class TracingDriver : public QVFdrv {
public:
    TracingDriver(const char* n, Trace& t) : trace_(t) {
        SetName(n);
        node = FieldBus::CreateNode(n, "virtual_can:", this);
        node->AddRxPDO(&input, 0, 0);
        node->AddTxPDO(&output, 0);
        // Bound to bit 0 of the receive image; Process prints it, which shows whether a PDO was
        // received and copied before Process ran in the same cycle.
        BindInputBit(&bound, reinterpret_cast<std::uint8_t*>(&input), 0);
    }
    void PreCycle() override { trace_.lines.push_back(std::string(name) + ".pre"); }
    void Process() override {
        trace_.lines.push_back(std::string(name) + ".process bound=" + std::to_string(bound));
    }
    void PostCycle() override { trace_.lines.push_back(std::string(name) + ".post"); }
    std::uint64_t input = 0, output = 0;
    ImageVar<std::uint8_t> bound = 0;

private:
    Trace& trace_;
};

struct TaskArgument {
    Trace* trace;
    const char* name;
};
void tracingTask(void* argument) {
    auto* a = static_cast<TaskArgument*>(argument);
    a->trace->lines.push_back(std::string(a->name) + " cycle " + std::to_string(a->trace->cycle));
}

class SteppedCycle : public testing::Test {
protected:
    void SetUp() override {
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
    }
    void TearDown() override { FieldBus::DeleteNodes(); }
};

}  // namespace

TEST_F(SteppedCycle, OrderWarmUpAndBoundInputs) {
    Trace trace;
    QVFauto automation;
    TracingDriver a("A", trace), b("B", trace);
    automation.AddDevice(&a);
    automation.AddDevice(&b);
    TaskArgument first{&trace, "task1"}, second{&trace, "task2"};
    automation.AddTask(tracingTask, &first);
    automation.AddTask(tracingTask, &second);

    qv::sim::CycleStepper stepper(&automation);
    stepper.add([&](std::int64_t) {
        ++trace.cycle;
        trace.lines.push_back("step " + std::to_string(trace.cycle));
        // A device answers in cycle 3: its PDO arrives before that cycle's receive.
        if (trace.cycle == 3) {
            std::uint64_t v = 1;
            a.node->PushReceived(0, reinterpret_cast<std::uint8_t*>(&v), 8);
        }
    });
    EXPECT_EQ(stepper.run(25), 25);

    const std::vector<std::string> quiet = {"A.pre", "B.pre", "A.process bound=0", "B.process bound=0", "A.post",
                                           "B.post"};
    std::vector<std::string> expected;
    for (int c = 1; c <= 25; ++c) {
        expected.push_back("step " + std::to_string(c));
        std::vector<std::string> cycle = quiet;
        // The value pushed in step 3 is 1, so bit 0 is set from that cycle on; the input keeps its
        // value when nothing new arrives.
        if (c >= 3) cycle[2] = "A.process bound=1";
        if (c > qvfauto::kWarmUpCycles) {
            // Tasks come after the four pre and process entries and before the posts; the second
            // is inserted at 5 to follow the first.
            cycle.insert(cycle.begin() + 4, "task1 cycle " + std::to_string(c));
            cycle.insert(cycle.begin() + 5, "task2 cycle " + std::to_string(c));
        }
        expected.insert(expected.end(), cycle.begin(), cycle.end());
    }
    EXPECT_EQ(trace.lines, expected);
    EXPECT_EQ(automation.Cycles(), 25);
}

TEST_F(SteppedCycle, TimersRunOnSimulatedTime) {
    QVFauto automation;
    automation.periodSelector = 1;  // 5 ms
    qv::sim::CycleStepper stepper(&automation);
    const std::int64_t wallStart = GetTime();

    DelayTimer delay(90'000, 0);
    IntervalTimer interval;
    int expiries = 0;
    std::int64_t endedAtUs = 0, wallAtEnd = 0;
    const std::int64_t startUs = stepper.nowUs();
    delay.SetInput(1);
    interval.Expired(10'000);  // arms it
    stepper.add([&](std::int64_t nowUs) {
        if (!endedAtUs && delay.GetOutput()) {
            endedAtUs = nowUs;
            wallAtEnd = GetTime();
        }
        if (interval.Expired(10'000)) ++expiries;
    });

    const auto realStart = std::chrono::steady_clock::now();
    // The delay of 90000 ms takes 18000 cycles of 5 ms. The ten extra cycles add 50 ms, too little
    // for a tenth expiry of the 10 s interval.
    stepper.run(90'000 / 5 + 10);
    const auto realTime = std::chrono::steady_clock::now() - realStart;

    EXPECT_EQ(endedAtUs - startUs, 90'000'000);
    EXPECT_EQ(expiries, 9);
    // Read when the delay ended: the run goes on for a few cycles, which may cross into the next second.
    EXPECT_EQ(wallAtEnd - wallStart, 90);
    EXPECT_LT(realTime, std::chrono::seconds(1));
}

TEST_F(SteppedCycle, RestartDelayAndSleepsCostNoRealTime) {
    QVFauto automation;
    qv::sim::CycleStepper stepper(&automation);
    FieldBus::Stop();
    const std::int64_t stoppedAt = stepper.nowUs();
    const auto realStart = std::chrono::steady_clock::now();
    // The wait counts from Stop and moves the stepper's clock on by 2 to 3.1 simulated seconds,
    // while hardly any real time passes.
    FieldBus::WaitRestartDelay();
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(500));
    EXPECT_GE(stepper.nowUs() - stoppedAt, 2'000'000);
    EXPECT_LE(stepper.nowUs() - stoppedAt, 3'100'000);
}

// A fatal error ends the run: waiting commands are released with a failure, and the outputs of every node
// still on the bus are sent once more at rest, so that nothing runs on by its last command.
TEST_F(SteppedCycle, FatalFieldBusErrorEndsTheRun) {
    QVFauto automation;
    Trace trace;
    TracingDriver a("A", trace), b("B", trace);
    automation.AddDevice(&a);
    automation.AddDevice(&b);
    // Non-zero outputs, so that the 0 sent at the end can be told from the last command.
    a.output = 0x0F;
    b.output = 0x1234;
    qv::sim::CycleStepper stepper(&automation);
    stepper.run(2);
    auto lastSent = [](const TracingDriver& d) {
        std::uint64_t v = 0;
        std::memcpy(&v, d.node->tx[0].lastSent, 8);
        return v;
    };
    EXPECT_EQ(lastSent(a), 0x0Fu);
    EXPECT_EQ(lastSent(b), 0x1234u);
    a.Move(0, 1, 100, 0, 0, 0, 0);
    FieldBus::RaiseError(1, fieldbus::ErrHeartbeat, 0, 5, 0, nullptr);
    // Five cycles are asked for and one is counted: the cycle that meets the fatal error is the
    // last.
    EXPECT_EQ(stepper.run(5), 1);
    EXPECT_TRUE(stepper.ended());
    automation.FinishCycles();
    // FinishCycles has released the axis request, which no driver code here completes, so the wait
    // returns false instead of blocking.
    EXPECT_FALSE(a.WaitAxis(0));
    EXPECT_EQ(lastSent(a), 0u);
    EXPECT_EQ(lastSent(b), 0u);
    FieldBus::ResetError();
}
