// The wiper board driver against the board model: motions with their faults, round-up, the encoder setting,
// and the initialisation (golden trace, wrong device, firmware file).
#include <unistd.h>

#include <atomic>
#include <thread>

#include "drivers/vzb196.h"
#include "tests/common/test_util.h"
#include "tests/drivers/vzb_board_fixture.h"

namespace {

using namespace vzbtest;
using Kind = VzbMotionBoard::Kind;

enum class Motion { Home, Jog, Absolute, Relative };
enum class Fault { None, BoardError, NeverStarts, NeverEnds, NoReference };

struct MotionCase {
    const char* name;
    Motion motion;
    Fault fault;
    // With 0 the motor loses power at the end of a motion and gets it back if power is requested
    // (0x00, then 0x40); with 1 and power requested the word stays at 0x40.
    int powerTimeout;
    bool power;  // the axis "Power" request
    std::vector<std::uint16_t> commands;  // command words as they change
    std::string error;                    // "code/sub", empty: none
};

// The wiper board as the machine has it: node 8, unit 8.
struct WiperRig : Rig {
    // Unlike the carriage rig, this one starts the bus itself, after the driver is registered. The
    // result is kept in a field because ASSERT_TRUE needs a function returning void and cannot
    // stand in a constructor.
    explicit WiperRig(int version = 0) {
        model = addModel(Kind::Wiper, 8, version);
        driver.reset(VZB196::Create("Wiper", 8, address(8).c_str()));
        automation.AddDevice(driver.get());
        started = FieldBus::Start(nullptr);
    }
    void run(int cycles, CommandLog* log = nullptr) { Rig::run(*driver, cycles, log); }
    bool runUntil(const std::function<bool()>& done, int maxCycles, CommandLog* log = nullptr) {
        return Rig::runUntil(*driver, done, maxCycles, log);
    }
    std::shared_ptr<VzbMotionBoard> model;
    std::unique_ptr<VZB196> driver;
    bool started = false;
};

TEST(Wiper, MotionsWithEveryWayOut) {
    // A home adds 0x10 to 0x40, a jog 0x04 and then 0x08 to stop, an absolute move 0x02, a
    // relative one 0x01. Home and jog keep their bit up while the board runs, so a board error
    // follows 0x50 or 0x44 directly; a move drops its bit once running, so 0x40 comes first. Codes
    // 501 to 503 stand for a jog, home or move that did not start, 504 to 506 for one that did not
    // end.
    const std::vector<MotionCase> cases = {
        {"home", Motion::Home, Fault::None, 0, false, {0x40, 0x50, 0x00}, ""},
        {"home board error", Motion::Home, Fault::BoardError, 0, false, {0x40, 0x50, 0x80, 0x00}, "500/6"},
        {"home not started", Motion::Home, Fault::NeverStarts, 0, false, {0x40, 0x50, 0x00}, "502/0"},
        {"home not finished", Motion::Home, Fault::NeverEnds, 0, false, {0x40, 0x50, 0x00}, "505/0"},
        {"home ended without reference", Motion::Home, Fault::NoReference, 0, false, {0x40, 0x50, 0x00}, "508/0"},
        {"jog", Motion::Jog, Fault::None, 0, false, {0x40, 0x44, 0x48, 0x00}, ""},
        {"jog keeps power", Motion::Jog, Fault::None, 1, true, {0x40, 0x44, 0x48, 0x40}, ""},
        {"jog powered off at its end", Motion::Jog, Fault::None, 0, true, {0x40, 0x44, 0x48, 0x00, 0x40}, ""},
        {"jog board error", Motion::Jog, Fault::BoardError, 0, false, {0x40, 0x44, 0x80, 0x00}, "500/6"},
        {"jog not started", Motion::Jog, Fault::NeverStarts, 0, false, {0x40, 0x44, 0x00}, "501/0"},
        {"jog not stopped", Motion::Jog, Fault::NeverEnds, 0, false, {0x40, 0x44, 0x48, 0x00}, "504/0"},
        {"absolute", Motion::Absolute, Fault::None, 0, false, {0x40, 0x42, 0x40, 0x00}, ""},
        {"absolute board error", Motion::Absolute, Fault::BoardError, 0, false, {0x40, 0x42, 0x40, 0x80, 0x00}, "500/6"},
        {"absolute not started", Motion::Absolute, Fault::NeverStarts, 0, false, {0x40, 0x42, 0x00}, "503/0"},
        {"absolute not finished", Motion::Absolute, Fault::NeverEnds, 0, false, {0x40, 0x42, 0x40, 0x00}, "506/0"},
        {"relative", Motion::Relative, Fault::None, 0, false, {0x40, 0x41, 0x40, 0x00}, ""},
        {"relative keeps power", Motion::Relative, Fault::None, 1, true, {0x40, 0x41, 0x40}, ""},
        {"relative board error", Motion::Relative, Fault::BoardError, 0, false, {0x40, 0x41, 0x40, 0x80, 0x00}, "500/6"},
        {"relative not started", Motion::Relative, Fault::NeverStarts, 0, false, {0x40, 0x41, 0x00}, "503/0"},
        {"relative not finished", Motion::Relative, Fault::NeverEnds, 0, false, {0x40, 0x41, 0x40, 0x00}, "506/0"},
    };
    for (const MotionCase& c : cases) {
        SCOPED_TRACE(c.name);
        WiperRig rig;
        auto& driver = rig.driver;
        auto& model = rig.model;
        ASSERT_EQ(driver->InitDevice(), 0);
        driver->Set("PowerTimeout", nullptr, c.powerTimeout);
        driver->axes[0].power = c.power;
        driver->axes[0].motionTimeoutMs = 3000;
        // Away from 0, so the home run has some way to go; the relative move of -300 ends at 100.
        model->setPosition(400);
        // An absolute move is refused without a reference, and no home run comes before it here.
        if (c.motion == Motion::Absolute) model->stickBit("refdone", true);
        if (c.fault == Fault::NoReference) model->stickBit("refdone", false);
        rig.run(5);

        bool injected = false;
        // Runs with the model's steps and injects once. NeverStarts holds Execute low from the
        // first step; the other two wait until Execute has risen, so the motion is under way
        // before it fails or hangs.
        rig.stepper.add([&](std::int64_t) {
            if (injected) return;
            const bool executing = model->statusWord() & VzbMotionBoard::kExecute;
            if (c.fault == Fault::NeverStarts) {
                model->stickBit("execute", false);
                injected = true;
            } else if (c.fault == Fault::BoardError && executing) {
                model->boardError(6);
                injected = true;
            } else if (c.fault == Fault::NeverEnds && executing) {
                model->stickBit("execute", true);
                injected = true;
            }
        });

        CommandLog log;
        drivers::Request request = drivers::Request::Home;
        switch (c.motion) {
        case Motion::Home: driver->Home(0, 200, 1000); break;
        case Motion::Jog:
            request = drivers::Request::Jog;
            driver->Jog(0, 1, 1, 800, 0, 0);
            break;
        case Motion::Absolute:
            request = drivers::Request::Move;
            driver->Move(0, 0, 900, 1000, 0, 0, 0);
            break;
        case Motion::Relative:
            request = drivers::Request::Move;
            driver->Move(0, 1, -300, 1000, 0, 0, 0);
            break;
        }
        const int r = static_cast<int>(request);
        if (c.motion == Motion::Jog) {
            // Held until the board runs (or gave up), then released.
            rig.runUntil([&] { return driver->boardState() == vzb196::State::JOG_WAIT_RELEASE ||
                                      !driver->requests[0][r]; }, 500, &log);
            driver->Jog(0, 0, 1, 0, 0, 0);
        }
        EXPECT_TRUE(rig.runUntil([&] {
            return !driver->requests[0][r] && driver->boardState() == vzb196::State::IDLE;
        }, 5000, &log));
        rig.run(20, &log);  // the error reset runs out
        // Set after each fault as well, so a caller waiting on it is released.
        EXPECT_TRUE(driver->axes[0].done.IsSet());
        EXPECT_EQ(driver->boardState(), vzb196::State::IDLE);
        EXPECT_EQ(hex(log.words), hex(c.commands));
        EXPECT_EQ(rig.errors(), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        if (c.fault == Fault::None && c.motion != Motion::Jog) {
            EXPECT_EQ(driver->axes[0].actualPosition, model->position());
        }
        if (c.fault == Fault::None && c.motion == Motion::Home) {
            EXPECT_TRUE(driver->axes[0].refDone);
        }
    }
}

// The refusal comes before the motor is powered: the word never leaves 0x00, 508/0 is reported and
// done is still set, all within ten cycles.
TEST(Wiper, AbsoluteMoveBeforeHomingSendsNothing) {
    WiperRig rig;
    auto& driver = rig.driver;
    ASSERT_EQ(driver->InitDevice(), 0);
    rig.run(3);
    CommandLog log;
    driver->Move(0, 0, 900, 1000, 0, 0, 0);
    EXPECT_TRUE(rig.runUntil([&] { return !driver->requests[0][1]; }, 10, &log));
    EXPECT_EQ(hex(log.words), hex({0x00}));
    EXPECT_EQ(rig.errors(), std::vector<std::string>{"508/0"});
    EXPECT_TRUE(driver->axes[0].done.IsSet());
}

// The release comes one cycle after the start, before the board is seen to run. The driver must
// still pass through 0x44 and 0x48; cutting this short would skip the stop command for a board
// about to move.
TEST(Wiper, JogWithdrawnBeforeTheBoardRunsStillStopsIt) {
    WiperRig rig;
    auto& driver = rig.driver;
    ASSERT_EQ(driver->InitDevice(), 0);
    rig.run(3);
    CommandLog log;
    driver->Jog(0, 1, 0, 800, 0, 0);
    rig.run(1, &log);
    driver->Jog(0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(rig.runUntil([&] { return driver->boardState() == vzb196::State::IDLE; }, 500, &log));
    EXPECT_EQ(hex(log.words), hex({0x40, 0x44, 0x48, 0x00}));
    EXPECT_TRUE(rig.errors().empty());
    EXPECT_TRUE(driver->axes[0].done.IsSet());
    EXPECT_LT(rig.model->position(), 0);  // it ran, backwards
}

TEST(Wiper, RoundUpFoldsTheEncoderIntoOneRevolution) {
    struct Case {
        std::int32_t encoder, target, sent, encoderAfter;
    };
    // With 3600 to a revolution: at 3500 the target 100 lies behind, so 100 + 3600 = 3700 is sent
    // and the axis runs on forwards; on arrival the encoder is set to 3700 - 3600 = 100. A target
    // of 3700 is sent unchanged and folds to 100 as well. From 100 to 2000 nothing is added or
    // folded.
    for (const Case& c : {Case{3500, 100, 3700, 100}, Case{3500, 3700, 3700, 100}, Case{100, 2000, 2000, 2000}}) {
        SCOPED_TRACE(c.target);
        WiperRig rig;
        auto& driver = rig.driver;
        auto& model = rig.model;
        ASSERT_EQ(driver->InitDevice(), 0);
        driver->Set("EncoderRoundUp", nullptr, 3600);
        model->stickBit("refdone", true);
        model->setPosition(c.encoder);
        rig.run(3);
        std::int32_t sent = 0;
        driver->Move(0, 0, c.target, 2000, 0, 0, 0);
        EXPECT_TRUE(rig.runUntil([&] {
            // The target is sampled only while the move bit is up, so a later change of the word
            // does not count.
            if (driver->commandWord() & vzb::kAbsolutePos) sent = driver->targetWord();
            return !driver->requests[0][1];
        }, 3000));
        // Gives the encoder setting time to finish: the model's own position must be rewritten,
        // not just the driver's view of it, and the set bit must be down again.
        rig.run(3);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(model->position(), c.encoderAfter);
        EXPECT_EQ(driver->axes[0].actualPosition, c.encoderAfter);
        EXPECT_EQ(driver->commandWord() & vzb::kSetEncoder, 0);
    }
}

TEST(Wiper, EncoderSettingWaitsForTheBoard) {
    WiperRig rig;
    auto& driver = rig.driver;
    ASSERT_EQ(driver->InitDevice(), 0);
    rig.run(3);
    // -1 means that Set has not returned. It is atomic because the caller thread writes it while
    // this thread polls it.
    std::atomic<int> answer{-1};
    // Set blocks until the board has taken the value, and that needs cycles, which only this
    // thread runs; called from here it would wait for itself. Cycles start only once
    // encoderPending() shows the setting is waiting, or an answer has come.
    std::thread caller([&] { answer = driver->Set("Encoder", nullptr, 1234); });
    while (!driver->encoderPending() && answer < 0) std::this_thread::yield();
    rig.runUntil([&] { return answer >= 0; }, 100000);
    caller.join();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(rig.model->position(), 1234);
    EXPECT_EQ(driver->commandWord() & vzb::kSetEncoder, 0);
}

TEST(Wiper, InitialisationWritesTheGoldenTrace) {
    WiperRig rig;
    auto& driver = rig.driver;
    auto& model = rig.model;
    driver->Set("Brake", nullptr, 1);
    driver->Set("ReverseDirection", nullptr, 1);
    driver->Set("InvertHomeSwitch", nullptr, 1);
    driver->axes[0].home[0] = 300;
    driver->axes[0].home[1] = 800;
    driver->axes[0].minPosition = -100;
    driver->axes[0].maxPosition = 20000;
    model->clearSdoWrites();
    ASSERT_EQ(driver->InitDevice(), 0);
    EXPECT_STREQ(driver->version, "VZB196 V0106");
    EXPECT_EQ(model->sdoTrace(), readFile(goldenPath("vzb196_init.txt")));
    // Equal limits: limits off, nothing written for them.
    driver->axes[0].minPosition = driver->axes[0].maxPosition = 0;
    model->clearSdoWrites();
    ASSERT_EQ(driver->InitDevice(), 0);
    // This is the second InitDevice on the same driver, so a limit bit kept from the first, with
    // its limits of -100 and 20000, would show here.
    EXPECT_EQ(driver->configWord() & vzb::kConfigLimits, 0);
    EXPECT_EQ(model->sdoTrace().find("0x2071,17"), std::string::npos);
}

TEST(Wiper, WrongDeviceStopsEveryBus) {
    WiperRig rig;
    auto& driver = rig.driver;
    rig.model->setDeviceName("VZ184 Ink supply");
    EXPECT_EQ(driver->InitDevice(), qvfdrv::InitMismatch);
    EXPECT_FALSE(driver->node->IsConnected());
}

TEST(Wiper, FirmwareFileReplacesAnyOtherVersionOnce) {
    qvtest::TempDir dir;
    {
        // The rig and inDir live in an inner block, so they are gone before the temporary folder
        // is.
        WiperRig rig(106);
        auto& driver = rig.driver;
        ASSERT_TRUE(rig.started);
        std::filesystem::create_directories(dir / "Updates");
        std::ofstream(dir / "Updates" / "VZB196-107.mhx") << "S0030000FC\n";
        // 99 sorts after 107 as text but is the smaller number. If it were picked, the board at
        // 107 would be told to update again below instead of getting InitOk.
        std::ofstream(dir / "Updates" / "VZB196-99.mhx") << "S0030000FC\n";
        InFolder inDir(dir.path());
        EXPECT_EQ(driver->InitDevice(), qvfdrv::InitRestart);
        EXPECT_FALSE(driver->node->IsConnected());
        rig.model->setVersion(107);  // the board after its update
        // InitRestart left the node disconnected, so the bus must be started before the next
        // InitDevice.
        EXPECT_TRUE(FieldBus::Start(nullptr));  // initialises the board again
        EXPECT_EQ(driver->InitDevice(), qvfdrv::InitOk);
        rig.model->setVersion(999);  // exempt
        EXPECT_EQ(driver->InitDevice(), qvfdrv::InitOk);
    }
}

}  // namespace
