// The safety gateway against its device model: the "Status" list of faults, the points and the teach pulse.
#include "drivers/flexi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/devices/flexi.h"
#include "sim/devices/model_factory.h"
#include "stepped_board.h"

namespace {

using qv::sim::FlexiModel;

class FlexiTest : public SteppedBoard {
protected:
    // The base class goes first because the model is placed on the bus it prepares. Model and
    // driver meet through the same address, and the automation gets a plain pointer while flexi_
    // keeps ownership.
    void SetUp() override {
        SteppedBoard::SetUp();
        model_ = place("ixxat_can:16", std::make_shared<FlexiModel>(16));
        flexi_.reset(FLEXI::Create("SafetyPLC", 116, "ixxat_can:16"));
        ASSERT_TRUE(flexi_);
        automation_.AddDevice(flexi_.get());
    }
    // The list "Status" hands out, and its answer.
    std::vector<std::string> status(int* result) {
        // Stays null if the driver hands out no list, which then counts as an empty one.
        const char** list = nullptr;
        *result = flexi_->Get("Status", &list, 0);
        std::vector<std::string> out;
        if (!list) return out;
        // Ends at the null marker or at the array's capacity, whichever comes first.
        for (int i = 0; i < flexi::kStatusEntries && list[i]; ++i) out.emplace_back(list[i]);
        // The caller frees the array alone, not its strings; the texts were copied into out before
        // this.
        delete[] list;
        return out;
    }

    std::shared_ptr<FlexiModel> model_;
    std::unique_ptr<FLEXI> flexi_;
};

struct StatusCase {
    const char* what;
    int module;  // 1-8, 0 none
    // One bit for each detail line, listed from the lowest: 0x09 has bits 0 and 3 set and gives
    // two lines, 0x80 has bit 7 and gives "Output overcurrent".
    std::uint8_t diagnostic;
    int loop;  // 1-7, 0 none
    // Bit 0 means online and silences the other bits, so 0xFF lists nothing. Offline, 0x06 has
    // bits 1 and 2 set: the cable and node 1.
    std::uint8_t loopState;
    // Input n is bit n-1, and a cleared bit is an open input. 0x30 closes inputs 5 and 6; 0x10
    // leaves 6 open.
    std::uint64_t inputs;
    std::vector<std::string> lines;
    // 0 when a module or loop has failed. An open door alone is listed but still answers 1.
    int result;
};

TEST_F(FlexiTest, StatusListsFailuresAndOpenInputs) {
    flexi_->Set("Input message", "Door 5 open", 5);
    flexi_->Set("Input message", "Door 6 open", 6);
    // Inputs run from 1 to 64, so this message must not show up in any list below.
    flexi_->Set("Input message", "no such input", 65);
    ASSERT_TRUE(startBus());
    int result = -1;
    // An empty list is not enough to mean all is well: until data has arrived the answer is 0,
    // whereas a healthy gateway gives an empty list with 1.
    EXPECT_TRUE(status(&result).empty()) << "before the first cycle";
    EXPECT_EQ(result, 0);

    const std::vector<StatusCase> cases = {
        {"module 3 = 0x09", 3, 0x09, 0, 0, 0x30,
         {"Module 3 failure", "  > Missing power supply", "  > Q1 output shortcut"}, 0},
        {"loop online", 0, 0, 2, 0x01, 0x30, {}, 1},
        {"loop offline", 0, 0, 2, 0x00, 0x30, {"FlexiLoop 2 chain failure"}, 0},
        {"loop cable and node", 0, 0, 7, 0x06, 0x30,
         {"FlexiLoop 7 chain failure", "  > Cable broken or not terminated", "  > Node 1 not found"}, 0},
        {"online loop with bits", 0, 0, 4, 0xFF, 0x30, {}, 1},
        {"door 6 open", 0, 0, 0, 0, 0x10, {"Door 6 open"}, 1},
        {"both doors open after a module", 8, 0x80, 0, 0, 0x00,
         {"Module 8 failure", "  > Output overcurrent", "Door 5 open", "Door 6 open"}, 0},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each module and loop is set anew, so no failure carries over from the case before. Loops
        // the case does not name are put online with 0x01, since 0 would list them as failed.
        for (int m = 1; m <= flexi::kModules; ++m) model_->setModule(m, m == c.module ? c.diagnostic : 0);
        for (int l = 1; l <= flexi::kLoops; ++l) model_->setLoop(l, l == c.loop ? c.loopState : 0x01);
        model_->setInputs(c.inputs);
        cycle(30);
        EXPECT_EQ(status(&result), c.lines);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(FlexiTest, EverythingFailingStaysWithinTheList) {
    // Static, so the texts outlive the driver, which the fixture destroys only after the test body
    // has ended.
    static std::string messages[flexi::kInputs];
    for (int n = 1; n <= flexi::kInputs; ++n) {
        messages[n - 1] = "Input " + std::to_string(n) + " open";
        flexi_->Set("Input message", messages[n - 1].c_str(), n);
    }
    ASSERT_TRUE(startBus());
    for (int m = 1; m <= flexi::kModules; ++m) model_->setModule(m, 0xFF);
    // 0xFE clears the online bit and sets the seven others, so each loop adds a heading and seven
    // details.
    for (int l = 1; l <= flexi::kLoops; ++l) model_->setLoop(l, 0xFE);
    model_->setInputs(0);
    cycle(30);
    // Read directly and not through status(), because the position of each entry and of the end
    // marker matters here.
    const char** list = nullptr;
    EXPECT_EQ(flexi_->Get("Status", &list, 0), 0);
    ASSERT_TRUE(list);
    EXPECT_STREQ(list[0], "Module 1 failure");
    EXPECT_STREQ(list[8], "  > Output overcurrent");
    // Eight modules of nine lines each fill entries 0 to 71. Loop 7 then begins at 72 + 6 * 8 =
    // 120, and its node 4 is entry 125.
    EXPECT_STREQ(list[72], "FlexiLoop 1 chain failure");
    EXPECT_STREQ(list[125], "  > Node 4 not found");
    // 192 lines: 126 listed, the rest named by one line, and the end marker kept.
    EXPECT_STREQ(list[126], "  ... 66 more");
    // 72 module lines, 56 loop lines and 64 inputs make 192; 192 - 126 = 66 are left for the
    // summary line, and the marker takes the entry after it.
    EXPECT_EQ(list[127], nullptr);
    delete[] list;
}

TEST_F(FlexiTest, PointsTeachAndVersion) {
    ImageVar<std::uint8_t> emcy = 0, emcy2 = 0, operational = 0, pause = 0, dev4 = 0, in17 = 0, in64 = 0;
    ImageVar<std::uint8_t> wide = 1, feeding = 0, out6 = 1;
    EXPECT_EQ(flexi_->BindAxisInput(0, "Global EMCY", &emcy), 0);
    // One point may feed several variables: both must follow it.
    EXPECT_EQ(flexi_->BindAxisInput(0, "Global EMCY", &emcy2), 0);
    EXPECT_EQ(flexi_->BindAxisInput(0, "Operational", &operational), 0);
    EXPECT_EQ(flexi_->BindAxisInput(0, "Pause request", &pause), 0);
    EXPECT_EQ(flexi_->BindAxisInput(0, "Dev4", &dev4), 0);
    // Unknown points are refused with -1, and "Version" can be read through Get but not bound.
    EXPECT_EQ(flexi_->BindAxisInput(0, "Dev8", &dev4), -1);
    EXPECT_EQ(flexi_->BindAxisInput(0, "Version", &dev4), -1);
    EXPECT_EQ(flexi_->BindAxisOutput(0, "Machine is Wide", &wide), 0);
    EXPECT_EQ(flexi_->BindAxisOutput(0, "Media feeding", &feeding), 0);
    flexi_->BindDigitalInput(0, 17, &in17);
    flexi_->BindDigitalInput(0, 64, &in64);
    flexi_->BindDigitalOutput(0, 6, &out6);
    ASSERT_TRUE(startBus());
    EXPECT_EQ(std::string(flexi_->version), "FX0-GCAN Gateway V2.01 B3");
    model_->setLine(0x01, 0x84);
    model_->setDeviceByte(4, 0xA5);
    model_->setInput(17, true);
    model_->setInput(64, true);
    cycle(30);
    EXPECT_EQ(emcy, 1);
    EXPECT_EQ(emcy2, 1);
    EXPECT_EQ(operational, 1);
    EXPECT_EQ(pause, 1);
    EXPECT_EQ(dev4, 0xA5);
    EXPECT_EQ(in17, 1);
    EXPECT_EQ(in64, 1);
    // Output 6 is bit 5. The control byte holds only the wide bit, since feeding is 0.
    EXPECT_EQ(model_->outputs(), 1u << 5);
    EXPECT_EQ(model_->control(), flexi::kMachineIsWide);
    EXPECT_EQ(flexi_->Get("Version", nullptr, 0), FlexiModel::kDefaultVersion);
    EXPECT_EQ(flexi_->Get("Anything", nullptr, 0), 1);

    // "Teach" holds the bit for 500 ms of the caller's time while the loop sends it.
    static qv::sim::CycleStepper* stepper;
    // The sleep replacement below captures nothing, so what it shares with the test has to be
    // static. The values are set again before use because statics survive a repeated run.
    static std::uint8_t seen;
    static std::int64_t teachUs;
    stepper = &stepper_;
    seen = 0;
    teachUs = 0;
    // Collects the control bits over all steps, as the pulse is already over when Set returns.
    stepper_.add([this](std::int64_t) { seen |= model_->control(); });
    // Sleeping drives the bus instead of waiting: 500 ms become 500,000 µs of stepped time, during
    // which the cycle can carry the bit to the model.
    drivers::SetSleep([](std::uint32_t ms) {
        stepper->runFor(ms * 1000);
        teachUs += ms * 1000;
    });
    flexi_->Set("Teach", nullptr, 0);
    drivers::SetSleep(nullptr);
    EXPECT_EQ(teachUs, 500'000);
    EXPECT_NE(seen & flexi::kTeach, 0);
    cycle(30);
    EXPECT_EQ(model_->control() & flexi::kTeach, 0);
}

// Each kind name must be known to the factory and give a model that sends at least one PDO.
TEST(DeviceModelKinds, TemperatureBoardKeypadAndSafetyGateway) {
    for (const char* kind : {"vzb231", "vzb238", "flexi"}) {
        SCOPED_TRACE(kind);
        auto model = qv::sim::makeModel(kind, 9);
        ASSERT_TRUE(model);
        EXPECT_FALSE(model->transmitPdoNumbers().empty());
    }
}

}  // namespace
