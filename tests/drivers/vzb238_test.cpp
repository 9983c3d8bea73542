// The keypad against its device model: button sequences stepped cycle by cycle and the panel commands they
// post, the start guard, LEDs and identification.
#include "drivers/vzb238.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/core/app/panel_queue.h"
#include "log_capture.h"
#include "recording_app.h"
#include "sim/devices/vzb238.h"
#include "stepped_board.h"

namespace {

using qv::sim::Vzb238Model;
using Post = std::pair<std::int64_t, std::int64_t>;  // command id, pressed

// Fixture for the keypad at node 2, with its driver in the automation and a panel queue as the
// application's main panel. Tests give command ids by key such as "OnPress:1.1", start the bus,
// change the model's buttons and let time pass. What the driver posted meanwhile is then taken
// from the queue with posts().
class Vzb238Test : public SteppedBoard {
protected:
    void SetUp() override {
        SteppedBoard::SetUp();
        app_.SetMainPanel(&panel_);
        model_ = place("ixxat_can:2", std::make_shared<Vzb238Model>(2));
        keypad_.reset(VZB238::Create("Keypad", 202, "ixxat_can:2"));
        ASSERT_TRUE(keypad_);
        automation_.AddDevice(keypad_.get());
    }
    void TearDown() override {
        // The panel is taken away while the queue still exists: panel_ is destroyed before app_,
        // which would otherwise be left pointing at it.
        app_.SetMainPanel(nullptr);
        SteppedBoard::TearDown();
    }
    // Empties the queue without waiting, so each call gives the posts since the last one. A post
    // is the command id with 1 for pressed or 0 for released.
    std::vector<Post> posts() {
        std::vector<Post> out;
        PanelMessage m;
        while (panel_.Get(m, std::chrono::milliseconds(0))) {
            EXPECT_EQ(m.message, kPanelCommandMessage);
            out.emplace_back(m.wParam, m.lParam);
        }
        return out;
    }

    RecordingApp app_;
    PanelQueue panel_;
    std::shared_ptr<Vzb238Model> model_;
    std::unique_ptr<VZB238> keypad_;
};

// One step of a sequence: buttons and added inputs as given, then time passes; the posts seen meanwhile.
struct Step {
    const char* what;
    std::uint32_t buttons;  // board word
    std::uint8_t added;     // the added input's variable
    std::int64_t holdUs;
    std::vector<Post> posts;
};

TEST_F(Vzb238Test, ButtonSequencesPostTheirCommands) {
    VZB238& k = *keypad_;
    // Button 1.1 has both a press and a long-press command, so the driver cannot post at the
    // moment of pressing. It waits until the hold is long enough, or until an early release shows
    // that it was a short press.
    k.Set("OnPress:1.1", nullptr, 11);
    k.Set("OnLongPress:1.1", nullptr, 10);
    k.Set("onrelease:1.1", nullptr, 12);
    // Without a button number the command covers both buttons of the position, and each one posts
    // its own changes.
    k.Set("OnChange:9", nullptr, 16);
    k.Set("OnChange:3.1", nullptr, 30);
    k.Set("OnPress:2.1", nullptr, 0);  // id 0 posts nothing
    k.Set("OnChange:13", nullptr, 99);  // no such position
    std::uint8_t added = 0;
    // The address is handed over through the text parameter. The driver reads the variable as it
    // cycles, so later changes to it count without another call.
    k.Set("AddInput:3.1", reinterpret_cast<const char*>(&added), 0);
    ASSERT_TRUE(startBus());

    constexpr std::uint32_t b11 = 1u << vzb238::ButtonBit(1, 1), b21 = 1u << vzb238::ButtonBit(2, 1),
                            b31 = 1u << vzb238::ButtonBit(3, 1), b91 = 1u << vzb238::ButtonBit(9, 1),
                            b92 = 1u << vzb238::ButtonBit(9, 2);
    // The rows share one keypad and each starts from the state the last one left. Held for 1.6 s,
    // button 1.1 posts 10 and its release just 12; released after 0.3 s it posts 11 and then 12.
    // Input 3.1 is the OR of board button and variable: it posts 1 when the first goes on and 0
    // when the last goes off.
    const std::vector<Step> steps = {
        {"idle", 0, 0, 100'000, {}},
        {"long press held", b11, 0, 1'600'000, {{10, 1}}},
        {"held on", b11, 0, 3'000'000, {}},
        {"released after the long press", 0, 0, 100'000, {{12, 0}}},
        {"short press", b11, 0, 300'000, {}},
        {"released early: press then release", 0, 0, 100'000, {{11, 1}, {12, 0}}},
        {"OnChange:9 first button", b91, 0, 100'000, {{16, 1}}},
        {"second button too", b91 | b92, 0, 100'000, {{16, 1}}},
        {"both released", 0, 0, 100'000, {{16, 0}, {16, 0}}},
        {"press id 0", b21, 0, 100'000, {}},
        {"release without id", 0, 0, 100'000, {}},
        {"added input", 0, 1, 100'000, {{30, 1}}},
        {"board button ORed in", b31, 1, 100'000, {}},
        {"added input off, board still on", b31, 0, 100'000, {}},
        {"board off", 0, 0, 100'000, {{30, 0}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        model_->setButtons(s.buttons);
        added = s.added;
        stepper_.runFor(s.holdUs);
        // Comparing the whole list also catches extra posts and a wrong order.
        EXPECT_EQ(posts(), s.posts);
    }
    EXPECT_EQ(k.button(9, 2), 0);
}

TEST_F(Vzb238Test, ButtonHeldAtStartGivesNoPress) {
    keypad_->Set("OnChange:4", nullptr, 40);
    model_->press(4, 1, true);
    ASSERT_TRUE(startBus());
    // The driver remembers the buttons that were down at the start, so that they are not taken for
    // new presses.
    EXPECT_EQ(keypad_->firstInputWord(), 1u << vzb238::ButtonBit(4, 1));
    stepper_.runFor(2'000'000);
    EXPECT_TRUE(posts().empty());
    // After the cycles have run, the stored word is replaced by a marker; from then on changes
    // count as usual.
    EXPECT_EQ(keypad_->firstInputWord(), vzb238::kSeen);
    model_->press(4, 1, false);
    stepper_.runFor(100'000);
    // The guard holds back the press alone: letting go of the button still posts its release.
    EXPECT_EQ(posts(), (std::vector<Post>{{40, 0}}));
    model_->press(4, 1, true);
    stepper_.runFor(100'000);
    EXPECT_EQ(posts(), (std::vector<Post>{{40, 1}}));
}

TEST_F(Vzb238Test, UnreadableFirstInputTakesThePresentInputs) {
    keypad_->Set("OnChange:5.2", nullptr, 52);
    keypad_->debugFlags = 1;
    ASSERT_TRUE(startBus());
    stepper_.runFor(100'000);
    model_->press(5, 2, true);
    stepper_.runFor(100'000);
    EXPECT_EQ(posts(), (std::vector<Post>{{52, 1}}));

    // The bus starts again with the button still held, and the first input cannot be read.
    FieldBus::Stop();
    // Set before the start, because the driver reads the first input during it. With the read
    // refused it falls back on the inputs as they are now, where 5.2 is still held.
    model_->abortSdo(Vzb238Model::kSettings, 1, qv::sim::sdoabort::kGeneral);
    qvtest::LogRingCapture log;
    ASSERT_TRUE(startBus());
    EXPECT_EQ(keypad_->firstInputWord(), 1u << vzb238::ButtonBit(5, 2));
    bool logged = false;
    for (const std::string& t : log.Texts()) logged = logged || t.find("First IN not readable") != std::string::npos;
    EXPECT_TRUE(logged);
    stepper_.runFor(100'000);
    // The held button was already reported before the restart and must not post a second press.
    EXPECT_TRUE(posts().empty());
    model_->press(5, 2, false);
    stepper_.runFor(100'000);
    model_->press(5, 2, true);
    stepper_.runFor(100'000);
    EXPECT_EQ(posts(), (std::vector<Post>{{52, 0}, {52, 1}}));
}

TEST_F(Vzb238Test, LedsAndBoundButtons) {
    ImageVar<std::uint8_t> leds[3] = {2, 3, 7};
    ImageVar<std::uint8_t> button = 0;
    EXPECT_EQ(keypad_->BindAxisOutput(0, "Led:1", &leds[0]), 0);
    // The key picks the LED: the same kind of key binds with 0 or 5 as the first argument, and
    // position 13 is refused.
    EXPECT_EQ(keypad_->BindAxisOutput(5, "Led:12", &leds[1]), 0);
    EXPECT_EQ(keypad_->BindAxisOutput(0, "Led:6", &leds[2]), 0);
    EXPECT_EQ(keypad_->BindAxisOutput(0, "Led:13", &leds[2]), -1);
    EXPECT_EQ(keypad_->BindAxisInput(0, "Button:7.2", &button), 0);
    // A position has two buttons, so a third is refused with -1 and the earlier binding stays in
    // use.
    EXPECT_EQ(keypad_->BindAxisInput(0, "Button:7.3", &button), -1);
    ASSERT_TRUE(startBus());
    cycle(5);
    EXPECT_EQ(model_->led(1), 2);
    EXPECT_EQ(model_->led(12), 3);
    EXPECT_EQ(model_->led(6), 3);  // two bits per LED
    model_->press(7, 2, true);
    cycle(5);
    EXPECT_EQ(button, 1);
}

TEST_F(Vzb238Test, Identification) {
    struct Case {
        const char* name;
        int result;
        const char* version;
    };
    // The driver accepts two keypad names and puts the matching one in its version text. The I/O
    // board's name gives a failed start.
    for (const Case& c : std::vector<Case>{{"VZ238 keypad", 0, "VZB238 V0103"},
                                          {"VZ243 keypad", 0, "VZB243 V0103"},
                                          {"VZ224 I/O", qvfdrv::InitMismatch, ""}}) {
        SCOPED_TRACE(c.name);
        model_->setDeviceName(c.name);
        // Cleared for each row, so the mismatch row cannot show the version of the keypad before
        // it.
        keypad_->version[0] = 0;
        EXPECT_EQ(startBus(), c.result == 0);
        EXPECT_STREQ(keypad_->version, c.version);
        if (c.result == 0) { EXPECT_EQ(model_->value(Vzb238Model::kSettings, 40), 5u); }
        FieldBus::Stop();
    }
    // Without an address the keypad has no node; its buttons come from added inputs alone.
    std::unique_ptr<VZB238> local(VZB238::Create("Local keys", 203, nullptr));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->node, nullptr);
    EXPECT_EQ(local->InitDevice(), 0);
}

}  // namespace
