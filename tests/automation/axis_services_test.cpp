/*
 * Drives the axis services with StepDrive, a driver on a virtual CAN node that acts out a move by
 * counting cycles. MoveAxis places a request and waits on a second thread while the test thread
 * steps the cycle; StepDrive then signals the end or a fault, which gives the waiting call its
 * result. Other tests cover jogging, shared ownership of a driver, module types and the choice of
 * error texts. FieldBus keeps nodes and errors for the whole process, so the fixture clears them
 * around the tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "recording_app.h"
#include "sim/stepped/cycle_stepper.h"

namespace {

// A drive that ends a move after a given number of cycles, or reports a fault.
class StepDrive : public QVFdrv {
public:
    explicit StepDrive(const char* n) {
        SetName(n);
        node = FieldBus::CreateNode(n, "virtual_can:", this);
    }
    // Publishes the position at the start of a cycle, so a move that ends in Process becomes
    // visible one cycle later.
    void PreCycle() override { axes[0].actualPosition = position; }
    // Counts only while a move is requested. Without faultAfter three calls end a move of three
    // cycles. With faultAfter 2 a call can count twice: the first call reaches 2, the second
    // reaches 3 at the fault test and reports the fault before the move could end.
    void Process() override {
        if (!requests[0][1]) return;
        if (faultAfter && ++cycles >= faultAfter) {
            axes[0].fault = 1;
            return;
        }
        if (++cycles >= moveCycles) {
            position = axes[0].target;
            requests[0][1] = 0;
            // Set last, so that a woken waiter finds the target stored and the request withdrawn.
            axes[0].done.Set();
        }
    }
    int moveCycles = 3, faultAfter = 0, cycles = 0;
    std::int32_t position = 0;
};

class AxisServices : public testing::Test {
protected:
    void SetUp() override {
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
    }
    void TearDown() override { FieldBus::DeleteNodes(); }
};

}  // namespace

// Covers the results of MoveAxis: -2 without a unit, 2 when the caller does not wait, 1 when the
// move ended, 0 when the time ran out and -1 on a fault.
TEST_F(AxisServices, MoveAndWaitResults) {
    struct Case {
        const char* what;
        bool unit;
        std::uint32_t waitMs;
        int faultAfter;
        int moveCycles;
        int expected;
    };
    for (const Case& c :
         {Case{"no unit", false, 1000, 0, 3, -2}, Case{"no wait", true, 0, 0, 3, 2}, Case{"ends", true, 1000, 0, 3, 1},
          Case{"endless wait ends", true, qvfdrv::kNoTimeLimit, 0, 3, 1},
          Case{"times out", true, 20, 0, 1000, 0}, Case{"fault input", true, 1000, 2, 3, -1}}) {
        SCOPED_TRACE(c.what);
        FieldBus::DeleteNodes();
        QVFauto automation;
        StepDrive drive("X");
        drive.faultAfter = c.faultAfter;
        drive.moveCycles = c.moveCycles;
        automation.AddDevice(&drive);
        // Starts at a value no case moves to, so a later 500 must have come through the binding.
        ImageVar<std::int32_t> bound = -1;
        drive.BindStatus(0, &bound);
        qv::sim::CycleStepper stepper(&automation);
        // At 5 ms a cycle the 20 ms limit is over after about four cycles, long before a move of
        // 1000 cycles could end.
        stepper.setPeriodUs(5000);
        int result = 99;
        std::atomic<bool> finished{false};
        std::thread command([&] {
            result = QVFauto::MoveAxis(c.waitMs, c.unit ? &drive : nullptr, 0, 0, 500, qvfdrv::kKeep, qvfdrv::kKeep,
                                       qvfdrv::kKeep, qvfdrv::kKeep);
            finished = true;
        });
        // The command thread's wait runs on the stepper's clock: step until it answers.
        for (int i = 0; i < 200 && !finished; ++i) {
            stepper.run(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        command.join();
        stepper.run(1);  // the next cycle's PreCycle reports the reached position
        EXPECT_EQ(result, c.expected);
        if (c.expected == 1) { EXPECT_EQ(bound, 500); }
    }
}

// No cycle runs here, so the checks see the bare requests. A jog clears the done event, and Abort
// merely leaves a request for the cycle to pick up.
TEST_F(AxisServices, JogRequestsAndAbort) {
    StepDrive drive("Y");
    EXPECT_TRUE(drive.axes[0].done.IsSet());  // an idle axis has nothing to wait for
    EXPECT_EQ(QVFauto::JogAxis(0, &drive, 0, 1, 1, 300, 10, 20), 2);
    EXPECT_TRUE(drive.IsJogging(0));
    EXPECT_FALSE(drive.axes[0].done.IsSet());
    EXPECT_EQ(drive.axes[0].jog[0], 300);
    drive.MoveVelocity(1, 1, 1, 40, 5);
    EXPECT_TRUE(drive.IsVelocityMode(1));
    EXPECT_EQ(drive.axes[1].cont[0], 40);
    drive.Abort(0);
    EXPECT_EQ(drive.axes[0].abortRequest, 1);
    EXPECT_EQ(QVFauto::JogAxis(0, nullptr, 0, 1, 1, 300, 10, 20), -2);
}

TEST_F(AxisServices, ReleaseRefCountsAndLeavesTheTable) {
    QVFauto automation;
    // Allocated with new because the last ReleaseRef destroys the driver; after that call the
    // pointer must not be used.
    auto* drive = new StepDrive("Z");
    automation.AddDevice(drive);
    StepDrive* first = drive;
    QVFdrv* second = QVFdrv::AddRef(&automation, drive);
    EXPECT_EQ(drive->useCount, 2);
    // Empties the caller's slot even though the driver lives on for the other holder.
    ReleaseRef(&automation, &first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(automation.DeviceCount(), 1);  // still held by the second slot
    ReleaseRef(&automation, &second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(automation.DeviceCount(), 0);
    ReleaseRef(&automation, &second);  // an empty slot is left alone
    qv::sim::CycleStepper stepper(&automation);
    EXPECT_EQ(stepper.run(3), 3);  // the cycle no longer walks the destroyed driver
}

// Once types are set explicitly, adding an input PDO no longer marks a position, and the unset
// places read 0. The pointer fetched before the change shows the new contents.
TEST_F(AxisServices, ModuleTypesReplaceThePreset) {
    StepDrive drive("B");
    const std::uint8_t* types = drive.node->ModuleTypes();
    EXPECT_EQ(types[0], 14);
    EXPECT_EQ(types[1], 0x80);
    drive.node->SetModuleTypes({8});
    drive.node->AddRxPDO(nullptr, 0, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(types, types + 8), (std::vector<std::uint8_t>{8, 0, 0, 0, 0, 0, 0, 0}));
    drive.node->SetDeviceType("VZB196-with-a-long-tail");
    // The name is cut to 15 characters.
    EXPECT_STREQ(drive.node->firmwareName, "VZB196-with-a-l");
}

// A row that also names the first value beats one with the code alone: 500 with 12 gives Overheat,
// 500 with 99 falls back to Driver error. Axis -2 registers a row for axes without a closer match,
// so axis 1 gets Slow where axis 0 gets Stalled.
TEST_F(AxisServices, DriverErrorRowsPickTheBestMatch) {
    // Has to exist before errors are raised, since it collects their messages.
    RecordingApp app;
    StepDrive drive("Wiper");
    drive.deviceId = 7;
    std::strcpy(drive.axes[0].name, "Blade");
    drive.RegisterError(500, "$u|<Driver error>", 0);
    drive.RegisterError(500, 12, "$u|<Overheat>", 0);
    drive.RegisterAxisError(-2, 505, "$d|<Slow>", 0);
    drive.RegisterAxisError(0, 505, 3, "$d|<Stalled>", 0);
    struct Case {
        int axis;
        int code, value1;
        const char* text;
    };
    for (const Case& c : {Case{-1, 500, 12, "<Overheat>"}, Case{-1, 500, 99, "<Driver error>"},
                          Case{0, 505, 3, "<Stalled>"}, Case{1, 505, 3, "<Slow>"}}) {
        SCOPED_TRACE(c.text);
        if (c.axis < 0) drive.RaiseDeviceError(c.code, c.value1, 0, 0);
        else drive.RaiseAxisError(c.axis, c.code, c.value1, 0, 0);
        ASSERT_FALSE(app.records.empty());
        EXPECT_NE(app.records.back().message.find(c.text), std::string::npos) << app.records.back().message;
    }
    EXPECT_NE(app.records.front().message.find("Wiper"), std::string::npos);
}
