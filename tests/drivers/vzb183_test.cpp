// The carriage board driver against the board model: search homing, its differences in jog and move, limits
// written only when referenced, ready mask per board, points, warnings, initialisation.
#include "drivers/vzb183.h"
#include "tests/common/test_util.h"
#include "tests/drivers/vzb_board_fixture.h"

namespace {

using namespace vzbtest;
using Kind = VzbMotionBoard::Kind;

// The carriage board as the machine has it: node 10, unit 10.
struct CarriageRig : Rig {
    // Places the first board but leaves the bus stopped, so a test can add a second one before it
    // calls FieldBus::Start.
    explicit CarriageRig(int version = 0, int node = 10) { add(version, node); }
    // The returned reference and the raw pointer given to AddDevice stay good when the vector
    // grows: the unique_ptr moves, the driver itself does not.
    VZB183& add(int version, int node) {
        models.push_back(addModel(Kind::Carriage, node, version));
        drivers.emplace_back(VZB183::Create(node == 10 ? "Carriage" : "Carriage2", node, address(node).c_str()));
        automation.AddDevice(drivers.back().get());
        return *drivers.back();
    }
    VZB183& driver() { return *drivers.front(); }
    VzbMotionBoard& model() { return *models.front(); }
    void run(int cycles, CommandLog* log = nullptr) { Rig::run(driver(), cycles, log); }
    bool runUntil(const std::function<bool()>& done, int maxCycles, CommandLog* log = nullptr) {
        return Rig::runUntil(driver(), done, maxCycles, log);
    }
    std::vector<std::shared_ptr<VzbMotionBoard>> models;
    std::vector<std::unique_ptr<VZB183>> drivers;
};

// NeverStarts and NoSwitch are set up before the request; BoardError and NeverEnds strike only
// once the home run itself is executing.
enum class Fault { None, BoardError, NeverStarts, NeverEnds, NoSwitch };

TEST(Carriage, SearchHoming) {
    struct Case {
        const char* name;
        std::int32_t position;  // where the axis stands; the switch is active at 0 and below
        Fault fault;
        std::vector<std::uint16_t> commands;
        std::string error;
    };
    // Starting at 300 the switch is inactive, so the 0x44 and 0x48 of a jog come before the 0x50
    // of the home; starting at -5 it is already active and 0x50 follows at once. The number after
    // the slash tells the phases apart: 505/1 when the search runs out of time, 505/2 when the
    // home does.
    const std::vector<Case> cases = {
        {"search", 300, Fault::None, {0x40, 0x44, 0x40, 0x48, 0x50, 0x40}, ""},
        {"on the switch", -5, Fault::None, {0x40, 0x50, 0x40}, ""},
        {"search not started", 5000, Fault::NeverStarts, {0x40, 0x44, 0x40}, "502/0"},
        {"switch never found", 300, Fault::NoSwitch, {0x40, 0x44, 0x40}, "505/1"},
        {"home not finished", -5, Fault::NeverEnds, {0x40, 0x50, 0x40}, "505/2"},
        {"home board error", -5, Fault::BoardError, {0x40, 0x50, 0xC0, 0x40}, "500/10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CarriageRig rig;
        VZB183& d = rig.driver();
        VzbMotionBoard& m = rig.model();
        ASSERT_TRUE(FieldBus::Start(nullptr));
        ASSERT_EQ(d.InitDevice(), 0);
        d.axes[0].motionTimeoutMs = 3000;
        d.axes[0].power = 1;
        m.setPosition(c.position);
        if (c.fault == Fault::NoSwitch) m.setHomeSwitchAt(-1'000'000);
        if (c.fault == Fault::NeverStarts) m.stickBit("execute", false);
        // Lets the power request take effect before the log opens, which is why each expected list
        // begins with 0x40.
        rig.run(5);
        bool injected = false;
        rig.stepper.add([&](std::int64_t) {
            // Execute is also high during the search jog, so the home command must be up as well
            // before the fault may strike.
            const bool homing = (m.command() & vzb::kHome) && (m.statusWord() & VzbMotionBoard::kExecute);
            if (injected || !homing) return;
            if (c.fault == Fault::NeverEnds) m.stickBit("execute", true);
            if (c.fault == Fault::BoardError) m.boardError(10);
            injected = c.fault == Fault::NeverEnds || c.fault == Fault::BoardError;
        });
        CommandLog log;
        d.Home(0, 200, 1000);
        // The driver drops the request on success and on failure alike, so this wait serves all
        // rows; the cycle limit turns a hang into a failed check.
        EXPECT_TRUE(rig.runUntil([&] { return !d.requests[0][0]; }, 5000, &log));
        rig.run(20, &log);
        // Done marks the end of the request and not its success; refDone is what tells a real home
        // from a failed one.
        EXPECT_TRUE(d.axes[0].done.IsSet());
        EXPECT_EQ(d.boardState(), vzb183::State::IDLE);
        EXPECT_EQ(hex(log.words), hex(c.commands));
        EXPECT_EQ(rig.errors(), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        // Home speed 1 is the second value; the search runs in reverse.
        EXPECT_EQ(m.value(vzb::kAxisObject, 12), 1000u);
        EXPECT_EQ(m.value(vzb::kAxisObject, 13), 200u);
        EXPECT_EQ(d.speedWord(), 1000 | vzb::kReverse);
        if (c.fault == Fault::None) {
            EXPECT_TRUE(d.axes[0].refDone);
        }
    }
}

// The search jog's end is the board's: a slow-stopping axis holds "Execute" well past "Stop Jog". The home is
// asked for only after that end, and reported done only with the board's "Ref.Done"; a search that does not
// stop, or a home that ends without the reference, is an error and not a home.
TEST(Carriage, SearchHomingWaitsForTheJogsEndAndTheReference) {
    struct Case {
        const char* name;
        std::int64_t stopDelayUs;  // from "Stop Jog" (and from the home point) to the fall of "Execute"
        bool refDoneStuckOff;
        std::string error;  // "" when the axis homes
    };
    // The stop has a time limit of its own, shorter than the 3000 ms for the motion: a fall of
    // Execute after 600 ms is accepted, while 1.5 s gives 504/0 although the longer limit has not
    // run out.
    const std::vector<Case> cases = {
        {"prompt stop", 10'000, false, ""},
        {"stop after 60 ms", 60'000, false, ""},
        {"stop after 600 ms", 600'000, false, ""},
        {"search never stops", 1'500'000, false, "504/0"},
        {"home ends without reference", 10'000, true, "508/0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CarriageRig rig;
        VZB183& d = rig.driver();
        VzbMotionBoard& m = rig.model();
        ASSERT_TRUE(FieldBus::Start(nullptr));
        ASSERT_EQ(d.InitDevice(), 0);
        d.axes[0].motionTimeoutMs = 3000;
        d.axes[0].power = 1;
        m.setPosition(300);
        m.setStopDelayUs(c.stopDelayUs);
        if (c.refDoneStuckOff) m.stickBit("refdone", false);
        rig.run(5);
        // What the board saw: "Home" raised while it still executed (the jog), and the home reported done
        // while the board had no reference.
        bool homeWhileExecuting = false, doneWithoutReference = false, lastHome = false;
        rig.stepper.add([&](std::int64_t) {
            const bool home = (m.command() & vzb::kHome) != 0;
            // Looks only at the step where Home rises, because Execute is rightly high during the
            // home run that follows.
            if (home && !lastHome && (m.statusWord() & VzbMotionBoard::kExecute)) homeWhileExecuting = true;
            lastHome = home;
            // A cleared request with done set is what a caller takes for the end. In the 508/0 row
            // this does come true, so the flag is checked only where the axis is meant to home.
            if (!d.requests[0][0] && d.axes[0].done.IsSet() && !(m.statusWord() & VzbMotionBoard::kRefDone))
                doneWithoutReference = true;
        });
        CommandLog log;
        d.Home(0, 200, 1000);
        EXPECT_TRUE(rig.runUntil([&] { return !d.requests[0][0]; }, 5000, &log));
        rig.run(20, &log);
        EXPECT_TRUE(d.axes[0].done.IsSet());
        EXPECT_EQ(d.boardState(), vzb183::State::IDLE);
        EXPECT_FALSE(homeWhileExecuting);
        EXPECT_EQ(rig.errors(), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        if (c.error.empty()) {
            EXPECT_FALSE(doneWithoutReference);
            EXPECT_TRUE(d.axes[0].refDone);
            EXPECT_EQ(m.position(), 0);
            EXPECT_EQ(hex(log.words), hex({0x40, 0x44, 0x40, 0x48, 0x50, 0x40}));
        } else {
            EXPECT_FALSE(d.axes[0].refDone);
        }
        if (c.error == "504/0") {
            // The search that would not stop lost its motor's power; no "Home" went out.
            EXPECT_EQ(hex(log.words), hex({0x40, 0x44, 0x40, 0x48, 0x00, 0x40}));
        }
    }
}

TEST(Carriage, JogClearsAllAndMoveOnlyItsBits) {
    CarriageRig rig;
    VZB183& d = rig.driver();
    ASSERT_TRUE(FieldBus::Start(nullptr));
    ASSERT_EQ(d.InitDevice(), 0);
    // Ramps left at 0 took the board's own: nothing to write at the jog start.
    EXPECT_EQ(d.axes[0].jog[1], 0);  // the model's 0x2071:7 is 0 as well
    rig.model().clearSdoWrites();
    d.axes[0].power = 1;
    rig.model().stickBit("refdone", true);
    rig.run(3);

    CommandLog log;
    // The second argument starts the jog with 1 and releases it with 0. The ramps 40 and 50 appear
    // in the trace as 0x0028 in subindex 7 and 0x0032 in subindex 8.
    d.Jog(0, 1, 0, 500, 40, 50);
    rig.runUntil([&] { return d.boardState() == vzb183::State::JOG_WAIT_RELEASE; }, 500, &log);
    d.Jog(0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(rig.runUntil([&] { return !d.IsBusy(0) && d.boardState() == vzb183::State::IDLE; }, 500, &log));
    // Unlike the search, an ordinary jog goes from 0x44 straight to 0x48 and then to 0x00,
    // although power is still requested.
    EXPECT_EQ(hex(log.words), hex({0x40, 0x44, 0x48, 0x00}));
    EXPECT_EQ(rig.model().sdoTrace(), "0x2071,7,0x0028\n0x2071,8,0x0032\n");

    rig.run(3);
    log = {};
    rig.model().clearSdoWrites();
    // The second argument 0 makes the target absolute. The ramps are 40 and 60, and 40 is already
    // on the board from the jog, so the one write is 60 (0x003C) to subindex 8.
    d.Move(0, 0, -200, 1000, 40, 60, 0);
    EXPECT_TRUE(rig.runUntil([&] { return !d.requests[0][1]; }, 3000, &log));
    EXPECT_EQ(hex(log.words), hex({0x40, 0x42, 0x40}));
    EXPECT_EQ(rig.model().sdoTrace(), "0x2071,8,0x003C\n");
    EXPECT_EQ(d.axes[0].actualPosition, -200);
    EXPECT_TRUE(rig.errors().empty());
}

TEST(Carriage, LimitsReachTheBoardOnlyWhenReferenced) {
    CarriageRig rig;
    VZB183& d = rig.driver();
    ASSERT_TRUE(FieldBus::Start(nullptr));
    ASSERT_EQ(d.InitDevice(), 0);
    rig.model().clearSdoWrites();
    // Set after InitDevice, so a write could come only from the cycles; without a reference the
    // five below must send none.
    d.axes[0].minPosition = -50;
    d.axes[0].maxPosition = 9000;
    rig.run(5);
    EXPECT_EQ(rig.model().sdoTrace(), "");
    rig.model().setPosition(20);
    d.Home(0, 200, 1000);
    EXPECT_TRUE(rig.runUntil([&] { return !d.requests[0][0] && d.axes[0].refDone; }, 3000));
    rig.run(2);
    EXPECT_EQ(rig.model().value(vzb::kAxisObject, 17), static_cast<std::uint32_t>(-50));
    EXPECT_EQ(rig.model().value(vzb::kAxisObject, 18), 9000u);
    EXPECT_EQ(rig.model().value(vzb::kAxisObject, 3).value_or(0) & vzb::kConfigLimits, vzb::kConfigLimits);
}

// The mask belongs to the driver object and follows its board's firmware: version 103 gets
// kReadyEarly, 105 gets kReadyBit. A mask shared between the two drivers would fail here.
TEST(Carriage, EachBoardReadsReadyFromItsOwnBit) {
    CarriageRig rig(103, 10);
    VZB183& second = rig.add(105, 11);
    ASSERT_TRUE(FieldBus::Start(nullptr));
    ASSERT_EQ(rig.driver().InitDevice(), 0);
    ASSERT_EQ(second.InitDevice(), 0);
    EXPECT_EQ(rig.driver().readyMask(), vzb183::kReadyEarly);
    EXPECT_EQ(second.readyMask(), vzb183::kReadyBit);
    rig.driver().axes[0].power = second.axes[0].power = 1;
    rig.run(5);
    EXPECT_TRUE(rig.driver().axes[0].ready);
    EXPECT_TRUE(second.axes[0].ready);
    EXPECT_FALSE(rig.driver().axes[0].haltInput);
    char text[80];
    rig.driver().Get("WarningMessage", text, 0);
    EXPECT_STREQ(text, "");
    rig.models[1]->setSto(true);
    rig.run(2);
    second.Get("WarningMessage", text, 0);
    EXPECT_STREQ(text, "Driver power missing");
    EXPECT_TRUE(second.axes[0].emergency);
    // Withdrawn first, so that the next warning comes from the disabled drive and not from the
    // missing power.
    rig.models[1]->setSto(false);
    rig.models[1]->setDriveEnabled(false);
    rig.run(3);
    second.Get("WarningMessage", text, 0);
    EXPECT_STREQ(text, "Motor disabled");
    EXPECT_TRUE(second.axes[0].haltInput);
}

TEST(Carriage, PointsAndEnvironment) {
    CarriageRig rig;
    VZB183& d = rig.driver();
    ASSERT_TRUE(FieldBus::Start(nullptr));
    // Here and in the next line the inputs start at values other than those expected, so one that
    // is never copied fails.
    ImageVar<std::int16_t> temperature = -1, humidity = -1;
    ImageVar<std::uint8_t> level9 = 0, level1 = 1, home = 0, valve16 = 1, valve1 = 0;
    d.BindAnalogInput(0, 1, &temperature);
    d.BindAnalogInput(0, 2, &humidity);
    d.BindDigitalInput(0, 9, &level9);
    d.BindDigitalInput(0, 1, &level1);
    d.BindAxisInput(0, "home", &home);
    d.BindDigitalOutput(0, 16, &valve16);
    d.BindDigitalOutput(0, 1, &valve1);
    // 231 does not fit a signed byte; read as one it would come out as -25.
    rig.model().setEnvironment(231, 55, 700);
    // Points count from 1 and bits from 0: 0x0100 is bit 8 and so input 9, and output 16 gives
    // 0x8000 below.
    rig.model().setLevelInputs(0x0100);
    rig.model().setPosition(-3);
    rig.run(10);
    EXPECT_EQ(temperature, 231);  // the byte as an unsigned value
    EXPECT_EQ(humidity, 55);
    EXPECT_EQ(level9, 1);
    EXPECT_EQ(level1, 0);
    EXPECT_EQ(home, 1);
    EXPECT_EQ(rig.model().outputs(), 0x8000);
    void* valves = nullptr;
    d.Get("D.OUT PDO Address", &valves, 0);
    EXPECT_EQ(valves, d.out[1]);
}

TEST(Carriage, InitialisationWritesTheGoldenTrace) {
    CarriageRig rig;
    VZB183& d = rig.driver();
    ASSERT_TRUE(FieldBus::Start(nullptr));
    d.Set("AI Threshold", nullptr, 12);
    d.SetValues("AI Threshold", nullptr, 3, 40);
    // The driver's own ramps are left at 0, so it must adopt these from the board: 900 into
    // jog[1], 700 into homeDeceleration.
    rig.model().setValue(vzb::kAxisObject, 7, 900);
    rig.model().setValue(vzb::kAxisObject, 8, 700);
    rig.model().clearSdoWrites();
    ASSERT_EQ(d.InitDevice(), 0);
    EXPECT_STREQ(d.version, "VZB183 V0105");
    EXPECT_EQ(rig.model().sdoTrace(), readFile(goldenPath("vzb183_init.txt")));
    EXPECT_EQ(d.axes[0].jog[1], 900);
    EXPECT_EQ(d.axes[0].homeDeceleration, 700);
}

TEST(Carriage, FirmwareAndIdentity) {
    struct Case {
        int version;
        const char* name;
        int result;
    };
    qvtest::TempDir dir;
    std::filesystem::create_directories(dir / "Updates");
    std::ofstream(dir / "Updates" / "VZB183-110.mhx") << "S0030000FC\n";
    // The file offers version 110. Of the boards with the right name only 105 asks for the update
    // (1); 103, 9999, the equal 110 and the newer 111 start as they are. The wrong name gives 8.
    for (const Case& c : {Case{103, "VZ183 Carriage", 0}, Case{9999, "VZ183 Carriage", 0},
                          Case{105, "VZ183 Carriage", 1}, Case{110, "VZ183 Carriage", 0},
                          Case{111, "VZ183 Carriage", 0}, Case{105, "VZ196 Motor Axis", 8}}) {
        SCOPED_TRACE(c.version);
        CarriageRig rig(c.version);
        ASSERT_TRUE(FieldBus::Start(nullptr));
        // Updates is looked up from the current folder, so this must precede InitDevice.
        InFolder inDir(dir.path());
        rig.model().setDeviceName(c.name);
        EXPECT_EQ(rig.driver().InitDevice(), c.result);
        EXPECT_EQ(rig.driver().node->IsConnected(), c.result == 0);
    }
}

}  // namespace
