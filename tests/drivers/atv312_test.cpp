// The roll inverter against its device model: the start's fault reset, PDOs and configuration with compare,
// the jog machine with its limits, terminal control, drive faults and the fault reset in the cycle.
#include "drivers/atv312.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inverter_fixture.h"
#include "sim/devices/atv312.h"

namespace {

using atv312::State;
using qv::sim::Atv312Model;
namespace sdoabort = qv::sim::sdoabort;

// The same 14 is given to the model and to the driver in SetUp(), so the values have to be changed
// together.
constexpr const char* kAddress = "ixxat_can:14";

// The table is addressed by position, and row 169, just past the count, must have index 0 as its
// end mark.
TEST(Atv312Tables, ParameterRows) {
    ASSERT_EQ(atv312::ParameterRowCount(), 169u);
    const SDO_DICT_ROW* rows = atv312::ParameterTable();
    EXPECT_EQ(rows[0].index, 0x6042);
    EXPECT_STREQ(rows[0].name, "Target velocity");
    // Indexed directly by preset number; entries 0 and 1 stay unused. Subindex 11 is preset 2 and
    // subindex 25 is preset 16, hence the offset of 9.
    bool presets[17] = {};
    for (std::size_t i = 0; i < 169; ++i)
        if (rows[i].index == 0x2054 && rows[i].subindex >= 11) {
            EXPECT_EQ(std::string(rows[i].name), "Preset speed " + std::to_string(rows[i].subindex - 9));
            presets[rows[i].subindex - 9] = true;
        }
    for (int n = 2; n <= 16; ++n) EXPECT_TRUE(presets[n]) << n;
    EXPECT_STREQ(rows[168].name, "Remote terminal control");
    EXPECT_EQ(rows[169].index, 0);
}

class Atv312Test : public InverterBench {
protected:
    void SetUp() override {
        InverterBench::SetUp();
        model_ = place(kAddress, std::make_shared<Atv312Model>(14));
        driver_.reset(ATV312::Create("Unwinder", 14, kAddress));
        ASSERT_TRUE(driver_);
        // The bench gets a bare pointer; driver_ remains the owner.
        automation_.AddDevice(driver_.get());
    }
    ATV312& d() { return *driver_; }
    QVFaxis& ax() { return driver_->axes[0]; }
    void jog(int on, int direction, int speed) { d().Jog(0, on, direction, speed, 0, 0); }
    // A first jog and release brings the drive to "switched on".
    void switchOn() {
        jog(1, 1, 100);
        ASSERT_TRUE(cyclesUntil([&] { return d().state() == State::WAIT_RELEASE; }, 100));
        jog(0, 1, 0);
        ASSERT_TRUE(cyclesUntil([&] { return d().state() == State::IDLE; }, 500));
        // The driver may be idle before the model has followed, so the drive's own state is
        // awaited as well.
        ASSERT_TRUE(cyclesUntil([&] { return model_->power() == Atv312Model::Power::SwitchedOn; }, 20));
        cycle(3);
    }

    std::shared_ptr<Atv312Model> model_;
    std::unique_ptr<ATV312> driver_;
};

TEST_F(Atv312Test, StartResetsConfiguresAndIdentifies) {
    // A row holds index, subindex, byte count and then the bytes, lowest first: 32,00 is 0x0032,
    // the 50 checked below.
    writeFile("DeviceConfigs/RE3-U-02.ccr", "0x203C, 2, 2,32,00\n0x203C, 3, 2,1E,00\n");
    d().Set("ConfigFile", "DeviceConfigs/RE3-U-02.ccr", 0);
    const std::int64_t before = nowMs();
    ASSERT_TRUE(startBus());
    // The start includes a fault reset whose two timed steps set the shortest possible duration.
    EXPECT_GE(nowMs() - before, 2 * atv312::kResetStepMs);
    EXPECT_STREQ(d().version, "ATV312 V5.1 IE37");
    EXPECT_EQ(model_->mappingFaults(), 0);
    EXPECT_EQ(model_->value(0x203C, 2), 50u);
    EXPECT_EQ(model_->value(0x2037, 5), 2u);
    EXPECT_EQ(model_->value(0x1805, 5), 60000u);
    EXPECT_EQ(model_->value(0x1800, 5), 10000u);
    EXPECT_EQ(model_->value(0x1800, 2), 0xFEu) << "transmit PDO 1 keeps its transmission type";

    struct Case {
        const char* name;
        const char* file;
        bool versionReadable;
        int result;
        const char* version;
        bool applied;
    };
    // These rows initialise a device that already holds its settings, so nothing may be written a
    // second time. A null version means that the text is not checked, as in the row that ends
    // early with an error.
    const std::vector<Case> cases = {
        {"same values: nothing written", "DeviceConfigs/RE3-U-02.ccr", true, 0, "ATV312 V5.1 IE37", false},
        {"missing file", "DeviceConfigs/NONE.ccr", true, qvfdrv::InitMissingConfig, nullptr, false},
        {"version not readable", "", false, 0, "ATV312", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model_->clearSdoWrites();
        // A code of 0 takes back an earlier abort, so every row sets its own condition whatever
        // came before.
        model_->abortSdo(0x2003, 3, c.versionReadable ? 0 : sdoabort::kGeneral);
        d().Set("ConfigFile", c.file, 0);
        EXPECT_EQ(d().InitDevice(), c.result);
        if (c.version) {
            EXPECT_STREQ(d().version, c.version);
        }
        const std::string trace = model_->sdoTrace();
        EXPECT_EQ(trace.find("0x2037,5,") != std::string::npos, c.applied);
        EXPECT_EQ(trace.find("0x203C,"), std::string::npos);
    }
    // Cleared first, so that the stored trace is compared with the writes of this one
    // initialisation.
    model_->clearSdoWrites();
    d().Set("ConfigFile", "", 0);
    ASSERT_EQ(d().InitDevice(), 0);
    ExpectGolden("atv312_init.trace", model_->sdoTrace());
}

TEST_F(Atv312Test, JogWhenAlreadySwitchedOnStartsInOneCycle) {
    ASSERT_TRUE(startBus());
    switchOn();
    struct Case {
        int direction;
        std::int16_t speed;
    };
    // The requested speed is positive in both rows; direction 0 turns it into a negative setpoint.
    for (const Case& c : std::vector<Case>{{1, 2000}, {0, -2000}}) {
        SCOPED_TRACE(c.direction);
        jog(1, c.direction, 2000);
        cycle();
        EXPECT_EQ(d().state(), State::WAIT_RELEASE);
        EXPECT_EQ(d().controlword(), atv312::kEnableOperation);
        EXPECT_EQ(d().speed(), c.speed);
        ASSERT_TRUE(cyclesUntil([&] { return ax().actualSpeed == c.speed; }, 500));
        jog(0, c.direction, 0);
        ASSERT_TRUE(cyclesUntil([&] { return d().state() == State::IDLE; }, 500));
        // The release goes back to the switched-on word and no further, which is why the next jog
        // again needs a single cycle.
        EXPECT_EQ(d().controlword(), atv312::kSwitchOn);
        EXPECT_TRUE(ax().done.IsSet());
        cycle(3);
    }
}

TEST_F(Atv312Test, StartFromSwitchOnDisabledAndReleaseWaitsForStandstill) {
    ASSERT_TRUE(startBus());
    jog(1, 1, 1500);
    std::vector<std::uint16_t> words;
    for (int i = 0; i < 50 && d().state() != State::WAIT_RELEASE; ++i) {
        cycle();
        // Only changes are recorded, so the expected sequence does not depend on how many cycles
        // the drive takes for a step.
        if (words.empty() || words.back() != d().controlword()) words.push_back(d().controlword());
    }
    EXPECT_EQ(words, (std::vector<std::uint16_t>{atv312::kShutdown, atv312::kSwitchOn, atv312::kEnableOperation}));
    ASSERT_TRUE(cyclesUntil([&] { return ax().actualSpeed == 1500; }, 500));

    // The release sets the speed to 0 and ends only at standstill; a new request before that resumes the jog.
    jog(0, 1, 0);
    cycle();
    EXPECT_EQ(d().state(), State::WAIT_END);
    EXPECT_EQ(d().speed(), 0);
    // The motor is still slowing down from 1500, so the jog must not yet count as ended.
    cycle(20);
    EXPECT_EQ(d().state(), State::WAIT_END);
    EXPECT_FALSE(ax().done.IsSet());
    jog(1, 1, 1200);
    cycle();
    EXPECT_EQ(d().state(), State::WAIT_RELEASE);
    EXPECT_EQ(d().speed(), 1200);

    int ends = 0;
    jog(0, 1, 0);
    // Counts the moments at which the done flag goes from clear to set. Sampling it before each
    // cycle shows that the jog ends exactly once, with the speed already at 0.
    for (int i = 0; i < 500 && d().state() != State::IDLE; ++i) {
        const bool wasSet = ax().done.IsSet();
        cycle();
        if (!wasSet && ax().done.IsSet()) {
            ++ends;
            EXPECT_EQ(ax().actualSpeed, 0) << "ended before standstill";
        }
    }
    EXPECT_EQ(d().state(), State::IDLE);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(model_->speed(), 0);
}

TEST_F(Atv312Test, TerminalControlIgnoresJog) {
    ASSERT_TRUE(startBus());
    // Switching to terminal control takes over this value as the setpoint, once. The repeated
    // switch below, with the name in other letter case, must not pick up the 500.
    ax().jog[0] = -2000;
    // The output image is written by the cycle alone: the switch takes effect there.
    d().Set("Terminal Control", nullptr, 1);
    cycle();
    EXPECT_EQ(d().speed(), -2000);
    ax().jog[0] = 500;
    d().Set("terminal control", nullptr, 1);
    cycle();
    EXPECT_EQ(d().speed(), -2000) << "copied once";
    // Not acted on while the terminal has control, but not discarded either: it is the request
    // served at the end of the test.
    jog(1, 1, 1000);
    cycle(20);
    EXPECT_EQ(d().state(), State::IDLE);
    EXPECT_NE(d().controlword() & atv312::kTerminal, 0);
    EXPECT_EQ(d().speed(), -2000);
    ASSERT_TRUE(cyclesUntil([&] { return model_->speed() == -2000; }, 1000));  // the drive runs on its own channel
    d().Set("Terminal Control", nullptr, 0);
    cycle();
    EXPECT_EQ(d().controlword() & atv312::kTerminal, 0);
    // Off again: the waiting jog request is served.
    ASSERT_TRUE(cyclesUntil([&] { return d().state() == State::WAIT_RELEASE; }, 100));
}

// Each row provokes one way for a jog to fail, checks that the request ends with its error, and
// then resets the drive so that the next row starts from rest.
TEST_F(Atv312Test, JogLimitsAndDriveFaults) {
    ASSERT_TRUE(startBus());
    struct Case {
        const char* name;
        int trouble;  // 0 fault while running, 1 never ready, 2 blocked after the release
        int code;
        std::int64_t atLeastMs;
    };
    const std::vector<Case> cases = {
        {"drive fault", 0, 500, 0},
        {"drive never ready", 1, 501, atv312::kJogStartLimitMs},
        {"motor never stops", 2, 504, atv312::kJogStopLimitMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the jog, so that the drive does not get ready and the start limit has to end
        // the request.
        if (c.trouble == 1) model_->setUnresponsive(true);
        jog(1, 1, 1000);
        if (c.trouble != 1) {
            ASSERT_TRUE(cyclesUntil([&] { return ax().actualSpeed == 1000; }, 500));
        }
        const std::int64_t start = nowMs();
        if (c.trouble == 0) model_->fault(0x1234);
        if (c.trouble == 2) {
            // The motor is blocked while turning at 1000. After the release its speed does not
            // reach 0, so the stop limit applies.
            model_->setBlocked(true);
            jog(0, 1, 0);
        }
        // The request ends with its error: a waiter is released and sees the failure.
        ASSERT_TRUE(cyclesUntil([&] { return ax().done.IsSet(); }, 10000));
        EXPECT_GE(nowMs() - start, c.atLeastMs);
        EXPECT_NE(ax().errorWord, 0u);
        EXPECT_EQ(QVFdrv::WaitAll({AxisRef(driver_.get())}, 0), -1);
        EXPECT_EQ(d().state(), State::IDLE);
        EXPECT_FALSE(d().IsJogging(0));
        int count = 0;
        // Adds 1 for every matching record; the failure must be reported once and not again in
        // each cycle.
        for (const ErrorRecord& e : errors()) count += e.code == c.code;
        EXPECT_EQ(count, 1);
        if (c.trouble == 0) {
            // A drive fault raises a second error, which carries the drive's own code.
            EXPECT_EQ(raised(418, 0x1234), 1);
        }

        model_->setUnresponsive(false);
        model_->setBlocked(false);
        // The fault reset runs in the cycle: the caller does not wait, the cycle never blocks.
        const std::int64_t asked = nowMs();
        EXPECT_TRUE(d().ResetFault());
        EXPECT_EQ(nowMs(), asked);
        std::vector<std::uint16_t> words;
        // The second condition forces at least one cycle, so the list cannot stay empty. The reset
        // word must appear as a pulse, with 0 before and after it.
        while (d().resetPending() || words.empty()) {
            cycle();
            if (words.empty() || words.back() != d().controlword()) words.push_back(d().controlword());
        }
        EXPECT_EQ(words, (std::vector<std::uint16_t>{0, atv312::kResetFaults, 0}));
        EXPECT_GE(nowMs() - asked, 2 * atv312::kResetStepMs);
        ASSERT_TRUE(cyclesUntil([&] { return model_->power() == Atv312Model::Power::SwitchOnDisabled; }, 50));
        // The next row needs a drive without a fault and at standstill.
        ASSERT_TRUE(cyclesUntil([&] { return ax().fault == 0 && ax().actualSpeed == 0; }, 1000));
    }
    // A request withdrawn before the drive ran ends too.
    model_->setUnresponsive(true);
    jog(1, 1, 1000);
    cycle(5);
    // Withdrawn while the drive is still unresponsive: the request must end within a few cycles
    // and without an error, instead of running into the start limit.
    jog(0, 1, 0);
    ASSERT_TRUE(cyclesUntil([&] { return ax().done.IsSet(); }, 5));
    EXPECT_EQ(ax().errorWord, 0u);
}

TEST_F(Atv312Test, PointsKeysDancerAndRelays) {
    ImageVar<std::uint8_t> keys[6] = {}, relay1 = 0, relay2 = 0;
    ImageVar<std::int16_t> dancer = 0, out = 0;
    // Input numbers start at 1, array positions at 0.
    for (int n = 1; n <= 6; ++n) d().BindDigitalInput(0, n, &keys[n - 1]);
    d().BindDigitalOutput(0, 1, &relay1);
    d().BindDigitalOutput(0, 2, &relay2);
    d().BindAnalogInput(0, 1, &dancer);
    // The same variable is bound as an output next. Were this input binding honoured, the 77
    // written below could be overwritten by the drive's value.
    d().BindAnalogInput(0, 2, &out);  // ignored
    d().BindAnalogOutput(0, 1, &out);
    ASSERT_TRUE(startBus());
    model_->setInput(2, true);
    model_->setInput(6, true);
    model_->setAnalog(-321);
    relay2 = 1;
    out = 77;
    cycle(3);
    // Inputs 2 and 6 alone are on, so a binding shifted by one position would show here.
    EXPECT_EQ(keys[0], 0);
    EXPECT_EQ(keys[1], 1);
    EXPECT_EQ(keys[5], 1);
    EXPECT_EQ(dancer, -321);
    EXPECT_FALSE(model_->relay(1));
    EXPECT_TRUE(model_->relay(2));
    EXPECT_EQ(model_->value(Atv312Model::kIo, Atv312Model::kAnalogOutSub), 77u);
    // The relays written by the controller leave the drive's inputs as they are.
    cycle(3);
    EXPECT_EQ(keys[1], 1);
    // Any result other than 0 means that the name was found in the given section.
    EXPECT_NE(d().FindIoPoint("Relay:3", qvfdrv::OutputSection), 0u);
    EXPECT_NE(d().FindIoPoint("Actual speed", qvfdrv::InputSection), 0u);
}

}  // namespace
