// The unit tasks beside the ink supply, stepped cycle by cycle: covers, media detect, washer support, fold
// inputs, static bars, Z durability and media speed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "frameworklib/core/app/panel_queue.h"
#include "machine/ctrl/ctrl_remote.h"
#include "units/unit_fixture.h"

using namespace std::chrono_literals;

namespace {

using machine_test::ScriptedDriver;
using unit_test::UnitMachine;

struct Tasks : UnitMachine {
    explicit Tasks(int model = 12) : UnitMachine(model) {
        app.SetMainPanel(&panel);
        CTRL_ResetRemoteMode();
    }
    // Runs before the base class's destructor, so the application lets go of the panel queue
    // before the queue is destroyed and the units are torn down.
    ~Tasks() {
        app.SetMainPanel(nullptr);
        CTRL_ResetRemoteMode();
    }
    // Panel commands posted since the last call, as (id, value).
    std::vector<std::pair<std::int64_t, std::int64_t>> Posted() {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        PanelMessage m;
        while (panel.Get(m, 0ms)) out.emplace_back(m.wParam, m.lParam);
        return out;
    }
    // A unit the tasks act on; the machine's tear-down releases it.
    ScriptedDriver* Unit(QVFdrv** slot, const char* name, int number) {
        auto* d = new ScriptedDriver(name, number);
        machine.AddDevice(d);
        *slot = d;
        return d;
    }
    PanelQueue panel;
};

TEST(UnitTasks, CoversFollowTheDoorTableInOrder) {
    Tasks t;
    auto& doors = t.machine.DoorTable;
    doors[0].Input = 1, doors[0].Group = 1, doors[0].Message = "Left door";
    doors[1].Input = 2, doors[1].Group = 1, doors[1].Message = "Right door";
    doors[2].Input = 3, doors[2].Group = 2, doors[2].Message = "Rear door";
    for (int i = 0; i < 3; ++i) doors[i].State = 1;
    t.machine.AddTask(Covers_Task, nullptr);
    t.RunMs(300);
    (void)t.Posted();
    struct Step {
        std::uint8_t left, right, rear;
        std::uint8_t covers, protection;
        const char* front;
        const char* back;
        bool stopped;  // the change left remote mode and stopped the media feed
    };
    // The steps build on each other. The third still has a front door open, as the second did, so
    // nothing stops; the fourth closes the doors and still counts as a change. Doors of group 1
    // drive the covers and the front message, the group 2 door the protection status and the rear
    // message.
    const std::vector<Step> steps = {
        {1, 1, 0, 0, 1, "", "Rear door", true},
        {1, 0, 0, 1, 0, "Right door", "Rear door", true},  // only the first open door in table order counts
        {0, 0, 0, 1, 0, "Left door", "Rear door", false},
        {1, 1, 1, 0, 0, "Left door", "Rear door", true},    // the messages stay when the doors close
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.front) + "/" + s.back);
        // Entered again for each step, so that leaving it, or staying in it, is the result of this
        // step alone.
        CTRL_EnterRemoteMode();
        doors[0].State = s.left, doors[1].State = s.right, doors[2].State = s.rear;
        t.RunMs(50);
        EXPECT_EQ(t.machine.CoversOpen, s.covers);
        EXPECT_EQ(t.machine.MediaFeed.ProtectionStatus, s.protection);
        EXPECT_STREQ(t.machine.FrontDoorMessage, s.front);
        EXPECT_STREQ(t.machine.RearDoorMessage, s.back);
        EXPECT_EQ((MachineStatusFlags & status_flag::CoversOpen) != 0, s.covers != 0);
        EXPECT_EQ((MachineStatusFlags & status_flag::RearProtectionOpen) != 0, s.protection != 0);
        const auto posted = t.Posted();
        EXPECT_EQ(posted.size(), s.stopped ? 1u : 0u);
        if (s.stopped) { EXPECT_EQ(posted[0], std::make_pair(std::int64_t{105}, std::int64_t{0})); }
        EXPECT_EQ(CTRL_IsRemoteMode(), s.stopped ? 0 : 1);
    }
    // The safety controller's pause request pauses once per rising edge; a unit fault shows.
    t.machine.SafetyPauseRequest = 1;
    t.machine.ExternalUnits[4].Value = 0x40;
    t.RunMs(100);
    EXPECT_EQ(t.Posted(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{9, 1}}));
    EXPECT_EQ(t.machine.ExternalUnitFault, 1);
    // Service mode drops for half a second when asked.
    t.machine.ServiceModeDrop = 1;
    // 400 ms is still inside the half second; 600 ms in all is past it.
    t.RunMs(400);
    EXPECT_EQ(t.machine.ServiceModeDrop, 1);
    EXPECT_EQ(t.machine.ServiceModeOut, 0);
    t.RunMs(200);
    EXPECT_EQ(t.machine.ServiceModeDrop, 0);
}

TEST(UnitTasks, MediaDetectLeavesRemoteModeAfterTwoSecondsWithoutMedia) {
    Tasks t;
    t.machine.AddTask(MediaDetect_Task, nullptr);
    t.machine.MediaFeed.MediaPresent = 1;
    JobState = 5;
    t.RunMs(300);
    // Local mode: the media may run out, nothing happens.
    t.machine.MediaFeed.MediaPresent = 0;
    t.RunMs(5000);
    // Five seconds is well beyond the two-second limit, so it is the local mode that keeps the end
    // of media from being reported.
    EXPECT_EQ(EndOfMedia.load(), 0);
    // Media back, remote mode, media out again.
    t.machine.MediaFeed.MediaPresent = 1;
    t.RunMs(50);
    JobState = 0;
    CTRL_EnterRemoteMode();
    JobState = 5;
    t.machine.MediaFeed.MediaPresent = 0;
    // 1900 ms and then 2100 ms in all bracket the two-second limit.
    t.RunMs(1900);
    EXPECT_EQ(CTRL_IsRemoteMode(), 1);
    t.RunMs(200);
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_EQ(EndOfMedia.load(), 1);
    // JobState is a global and outlives the machine, so it is put back for the tests that follow.
    JobState = 0;
}

TEST(UnitTasks, WasherSupportCoolerIdleTimeAndAntifoam) {
    Tasks t;
    ScriptedDriver* belt = t.Unit(&t.machine.MediaAxisUnit, "Y", 2);
    ScriptedDriver* washer = t.Unit(&t.machine.WasherSlot, "Washer", 5);
    // Hung moves never finish by themselves, so the belt stays in motion and the washer's request
    // stays visible for the checks.
    belt->outcome[0] = ScriptedDriver::Outcome::Hang;
    washer->outcome[0] = ScriptedDriver::Outcome::Hang;
    t.machine.AddTask(WasherSupport_Task, nullptr);
    t.RunMs(300);
    // The cooler overloads while the belt moves: one error, the belt held every cycle.
    belt->Move(0, 0, 1000, 0, 0, 0, 0);
    t.machine.YCoolerOverload = 1;
    t.RunMs(500);
    // The overload stood for 50 cycles and raised one error. It has to go away for a while before
    // the next one counts as new.
    EXPECT_EQ(t.app.Count(74), 1);
    EXPECT_EQ(belt->axes[0].abortRequest, 1);
    t.machine.YCoolerOverload = 0;
    t.RunMs(50);
    t.machine.YCoolerOverload = 1;
    t.RunMs(50);
    EXPECT_EQ(t.app.Count(74), 2) << "a new overload is a new error";
    t.machine.YCoolerOverload = 0;
    // The hung move would never end, so its request is cleared by hand; the idle time can then
    // run.
    belt->requests[0][1] = 0;

    // The washer goes down after the idle time.
    t.machine.WasherUp = 1;
    // The fixture sets the time-out to 60 s: nothing yet after 59 s, the request to go down by
    // 60.5 s.
    t.RunMs(59000);
    EXPECT_EQ(washer->requests[0][1], 0);
    t.RunMs(1500);
    EXPECT_EQ(washer->requests[0][1], 1);
    EXPECT_EQ(washer->axes[0].target, 0);

    t.machine.AntifoamDose = 5000;
    t.RunMs(100);
    EXPECT_EQ(t.machine.AntifoamOn, 1);
    // The dose is a time in milliseconds: still on after 4900, off after 5100, and the task clears
    // the request itself.
    t.RunMs(4800);
    EXPECT_EQ(t.machine.AntifoamOn, 1);
    t.RunMs(200);
    EXPECT_EQ(t.machine.AntifoamOn, 0);
    EXPECT_EQ(t.machine.AntifoamDose.load(), 0);
}

TEST(UnitTasks, FoldAbortSensorStopsTheCarriageOncePerDetection) {
    Tasks t;
    ScriptedDriver* x = t.Unit(&t.machine.XAxisUnit, "X", 1);
    x->outcome[0] = ScriptedDriver::Outcome::Hang;
    t.machine.AddTask(FoldInputs_Task, nullptr);
    t.machine.MediaFeed.AbortFoldSensor = 1;
    t.RunMs(300);
    EXPECT_EQ(t.machine.MediaFeed.FoldDetected, 0) << "nothing before the board reported";
    *t.machine.MediaFeed.AbortFoldInput.RawPtr() = 100;
    x->Move(0, 0, 5000, 0, 0, 0, 0);
    t.RunMs(200);
    EXPECT_EQ(t.machine.MediaFeed.FoldDetected, 1);
    EXPECT_EQ(t.app.Count(71, 2), 1);
    EXPECT_EQ(x->axes[0].abortRequest, 1);
    // The sensor was on for 20 cycles and gave one error; it must drop before the next detection
    // counts.
    t.machine.MediaFeed.AbortFoldSensor = 0;
    t.RunMs(50);
    t.machine.MediaFeed.AbortFoldSensor = 1;
    t.RunMs(50);
    EXPECT_EQ(t.app.Count(71, 2), 2);
}

TEST(UnitTasks, StaticBarsSwitchOffAfterTheIdleTime) {
    Tasks t;
    // Maps 0 to 100 % onto 0 to 2047 raw, so the fixture's power of 50 is 1023.5, cut to 1023.
    t.machine.MediaFeed.EsbPower.SetScale(0, 0, 100, 2047);
    t.machine.AddTask(StaticBars_Task, nullptr);
    JobState = 5;
    t.RunMs(300);
    EXPECT_EQ(t.machine.MediaFeed.EsbEnable, 1);
    EXPECT_EQ(t.machine.MediaFeed.EsbDischargeEnable, 1);
    EXPECT_EQ(t.machine.MediaFeed.EsbPower.Raw(), 1023);
    JobState = 0;
    // The idle time is 20 s from the fixture's parameters; the bars are on at 19.5 s and off at
    // 20.5 s.
    t.RunMs(19500);
    EXPECT_EQ(t.machine.MediaFeed.EsbEnable, 1);
    t.RunMs(1000);
    EXPECT_EQ(t.machine.MediaFeed.EsbEnable, 0);
    EXPECT_EQ(t.machine.MediaFeed.EsbDischargeEnable, 0);
    JobState = 5;
    t.RunMs(50);
    EXPECT_EQ(t.machine.MediaFeed.EsbEnable, 1);
    JobState = 0;
}

TEST(UnitTasks, ZDurabilityCyclesCountsAndTimesOut) {
    Tasks t;
    ScriptedDriver* z = t.Unit(&t.machine.ZAxisUnit, "Z", 3);
    z->cycles[0] = 20;
    t.machine.AddTask(ZDurability_Task, nullptr);
    t.RunMs(300);
    ZDurabilityRequest = 1;
    t.RunMs(2000);
    EXPECT_GE(ZDurabilityCount.load(), 2);
    EXPECT_EQ(ZDurabilityDeviation.load(), 0);
    EXPECT_EQ(ZDurabilityFault.load(), 0);
    // The count wraps after 10000.
    ZDurabilityRequest = 0;
    // Gives the move under way time to finish after the request is withdrawn, so that the old run
    // does not change the count set next.
    t.RunMs(1500);
    ZDurabilityCount = 10000;
    ZDurabilityRequest = 1;
    t.RunMs(50);
    // The next number after 10000 is 0, not 10001.
    EXPECT_EQ(ZDurabilityCount.load(), 0);
    // A move that never ends.
    ZDurabilityRequest = 0;
    t.RunMs(1500);
    z->outcome[0] = ScriptedDriver::Outcome::Hang;
    ZDurabilityRequest = 1;
    // The two waits bracket the time-out: no error at 29 s, one by 30.5 s after the request.
    t.RunMs(29000);
    EXPECT_EQ(t.app.Count(75, 1), 0);
    t.RunMs(1500);
    EXPECT_EQ(t.app.Count(75, 1), 1);
    ZDurabilityRequest = 0;
}

TEST(UnitTasks, MediaSpeedPublishesTheBeltSpeed) {
    Tasks t;
    ScriptedDriver* belt = t.Unit(&t.machine.MediaAxisUnit, "Y", 2);
    belt->axes[0].actualSpeed = 500;
    t.machine.BeltSpeedPerRpm = 0.001;
    t.machine.AddTask(MediaSpeed_Task, nullptr);
    t.RunMs(300);
    // 500 x 0.001 = 0.5; the feed-forward value for that speed is 50.
    EXPECT_FLOAT_EQ(static_cast<float>(MediaFeedingSpeed), 0.5f);
    EXPECT_DOUBLE_EQ(static_cast<double>(MediaFeedForward), 50.0);
    EXPECT_EQ(static_cast<int>(MediaIsMoving), 0) << "only with the safety controller";
    // Both are globals and outlive the machine, so they are set back here.
    MediaFeedingSpeed = 0.0f;
    MediaFeedForward = 0.0;
}

}  // namespace
