// The media side panels: the feeding compensation and anti-foam panel of the printing pages, the washer
// options float page, and the head gap keypad beside the keyboard (the typed height check and the jog arrows).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/data/media.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfkeyboard.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/widget_flags.h"
#include "keypad_touch.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "platform/winsys/screen.h"
#include "state/print_engine_state.h"
#include "stepped_machine.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;
using Lines = std::vector<std::string>;

const std::string kOracle = "/usr/bin/python3 " QV_SOURCE_DIR "/tests/pages/media_file.py ";

void set(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    ASSERT_NE(p, nullptr) << key;
    ASSERT_TRUE(p->SetValue(value, false)) << key << " " << value;
}

// The remote page (which embeds the media panel) on a ready machine.
struct RemoteBench {
    explicit RemoteBench(const char* model) : bench({.model = model}) {
        MachineStatusFlags = 0;
        JobState = 0;
        HeadsState = 3;
        bench.App().SetPrinterState(3);
        CTRL_EnterRemoteMode();
    }
    ~RemoteBench() { CTRL_EnterLocalMode(false); }
    PageBench bench;
};

}  // namespace

TEST(FeedCompAndWasher, AntiFoamGroupOnWasherModels) {
    struct Case {
        const char* model;
        bool antiFoam;
    };
    const Case cases[] = {{"3", true}, {"12", true}, {"13", true}, {"7", false}, {"10", false}, {"14", false}};
    for (const Case& c : cases) {
        RemoteBench r(c.model);
        ASSERT_TRUE(r.bench.Show("RemoteModePage")) << c.model;
        for (int id : {108, 109, 195, 196}) EXPECT_NE(r.bench.Dump(id), "") << c.model << " " << id;
        for (int id : {68, 200, 201, 202, 203, 204})
            EXPECT_EQ(r.bench.Dump(id) != "", c.antiFoam) << c.model << " " << id;
    }
}

TEST(FeedCompAndWasher, AntiFoamButtonFollowsTheWasherUpInputAndChangesAreSaved) {
    RemoteBench r("12");
    ASSERT_TRUE(r.bench.Show("RemoteModePage"));
    // The fields sit one after the other on their row.
    const QVFwidget& text1 = r.bench.Panel().Slot(200);
    const QVFwidget& duration = r.bench.Panel().Slot(204);
    EXPECT_EQ(duration.x, text1.x + text1.w);
    for (std::uint8_t up : {1, 0}) {
        Plotter().WasherUp = up;
        r.bench.Tick();
        EXPECT_EQ(r.bench.Panel().Slot(68).enabled, up) << int(up);
    }
    qvtest::LogRingCapture log;
    QVFparm::GetById(204)->SetValue(7, false);
    QVFparm::GetById(203)->SetValue(120, false);
    for (int id : {204, 203}) EXPECT_TRUE(QVFpage::Find("FeedCompAndWasher")->OnCommand(id, false)) << id;
    int logged = 0;
    for (const std::string& t : log.Texts()) logged += t == "Antifoam changed: duration=7, frequency=120";
    EXPECT_EQ(logged, 2);
    const qvtest::CommandResult read = qvtest::run(kOracle + "read 'Media/" + MEDIA_CurrentName() + "' 2>&1");
    EXPECT_NE(read.output.find("duration=7"), std::string::npos) << read.output;
    EXPECT_NE(read.output.find("interval=120"), std::string::npos) << read.output;
    // The compensation buttons go on to the main window.
    EXPECT_FALSE(QVFpage::Find("FeedCompAndWasher")->OnCommand(108, false));
}

TEST(WasherOptions, LayoutByModelAndOptions) {
    struct Case {
        const char* model;
        int movingBlade, airBlade;
        Lines rows;  // "id y h"
    };
    // Rows of 59 pixels from a margin of 5: the cursor starts at 1.2 rows.
    const Case cases[] = {
        {"3", 0, 0, {"70 16 44"}},
        {"12", 0, 0, {"70 16 44", "73 75 44"}},
        {"12", 1, 1, {"70 16 44", "73 75 44", "76 146 44", "77 199 29", "79 252 29"}},
        {"5", 1, 0, {"70 16 44", "76 87 44", "77 140 29"}},
    };
    for (const Case& c : cases) {
        PageBench bench({.model = c.model});
        set("Options.WasherMovingBlade", c.movingBlade);
        set("Options.BeltAirBlade", c.airBlade);
        ASSERT_TRUE(bench.Show("WasherOptions"));
        Lines rows;
        for (const pagetest::WidgetState& s : bench.Dump())
            rows.push_back(std::to_string(s.id) + " " + std::to_string(s.y) + " " + std::to_string(s.h));
        EXPECT_EQ(rows, c.rows) << c.model << " " << c.movingBlade << c.airBlade;
    }
}

// The lists open on the values in use, however these were set after the boot (the web, a restored backup).
TEST(WasherOptions, ListsShowTheValuesInUse) {
    PageBench bench({.model = "12"});
    set("Options.WasherMovingBlade", 1);
    struct Case {
        int flow, brush, blade;
        const char *flowShown, *brushShown, *bladeShown;
    };
    const Case cases[] = {
        {50, 50, 0, "50 %", "50 %", "<Never>"},
        {70, 30, 150, "70 %", "30 %", "<Every 150 meters>"},
        {100, 10, 300, "100 %", "10 %", "<Every 300 meters>"},
    };
    for (const Case& c : cases) {
        set("Settings.Washer.WaterFlow", c.flow);
        set("Settings.Washer.BrushSpeed", c.brush);
        set("Settings.Washer.BladeCleaningFrequency", c.blade);
        ASSERT_TRUE(bench.Show("WasherOptions"));
        for (auto [id, shown] : {std::pair{70, c.flowShown}, std::pair{73, c.brushShown}, std::pair{76, c.bladeShown}})
            EXPECT_NE(bench.Dump(id).find(std::string("'") + shown + "'"), std::string::npos) << bench.Dump(id);
        // Showing the values changes none of them.
        EXPECT_EQ(QVFparm::Find("Settings.Washer.WaterFlow")->Value(), c.flow);
    }
}

TEST(WasherOptions, ChoicesSetTheirValues) {
    PageBench bench({.model = "12"});
    set("Options.WasherMovingBlade", 1);
    ASSERT_TRUE(bench.Show("WasherOptions"));
    QVFpage* page = QVFpage::Find("WasherOptions");
    struct Case {
        int id, index;
        const char *shown, *key;
        int value;
    };
    const Case cases[] = {
        {70, 9, "100 %", "Settings.Washer.WaterFlow", 100},
        {70, 0, "10 %", "Settings.Washer.WaterFlow", 10},
        {73, 4, "50 %", "Settings.Washer.BrushSpeed", 50},
        {76, 6, "<Every 300 meters>", "Settings.Washer.BladeCleaningFrequency", 300},
        {76, 0, "<Never>", "Settings.Washer.BladeCleaningFrequency", 0},
    };
    for (const Case& c : cases) {
        QVFparm* list = QVFparm::GetById(c.id);
        ASSERT_TRUE(list->SetValue(c.index, false));
        EXPECT_EQ(list->TextCopy(), c.shown) << c.id << " " << c.index;
        EXPECT_TRUE(page->OnCommand(c.id, false));
        EXPECT_EQ(QVFparm::Find(c.key)->Value(), c.value) << c.id << " " << c.index;
    }
    BladeCleaningRequest = 0;
    EXPECT_TRUE(page->OnCommand(77, false));
    EXPECT_EQ(BladeCleaningRequest.load(), 1);
    BladeCleaningRequest = 0;
}

namespace {

// The head gap typed on the keyboard the home page opens for it, with its keypad beside the keys.
class HeadGapEdit {
public:
    explicit HeadGapEdit(PageBench& bench) : bench_(bench) {
        bench.Show("LocalModePage");
        QVFparm* gap = QVFparm::GetById(181);
        edit_ = bench.Aside([&bench, gap] { return bench.Panel().EditText("<Head gap>", gap, 0); });
        keyboard = dynamic_cast<QVFkeyboard*>(bench.WaitModal());
    }
    ~HeadGapEdit() {
        if (keyboard) bench_.TouchIn(keyboard, QVFkeyboard::kEscId);
        bench_.Result(edit_);
    }
    void type(const std::string& text) {
        bench_.Tick();  // past the input barrier a handled command leaves
        bench_.TouchIn(keyboard, QVFkeyboard::kClearId);
        qvtest::eventually([&] { return keyboard->entry[0] == 0; });
        for (char c : text) bench_.TouchIn(keyboard, QVFkeyboard::kCharBaseId + static_cast<unsigned char>(c));
        // The keyboard runs on a thread of its own.
        qvtest::eventually([&] { return std::string(keyboard->entry) == text; });
        // The entry is written before the keypad's update that enables its buttons: a sent message is handled
        // only between the keyboard's messages, so its answer means the last key's update is done.
        keyboard->SendMessage(WM_NULL);
    }
    QVFwidget* widget(int id) {
        QVFwidget* w = keyboard ? keyboard->FindWidget(id) : nullptr;
        return w && w != QVFwnd::DummyWidget() ? w : nullptr;
    }
    Lines touch(int id, std::size_t expected) { return pagetest::TouchInModal(bench_, keyboard, id, expected); }
    QVFkeyboard* keyboard = nullptr;

private:
    PageBench& bench_;
    std::future<bool> edit_;
};

}  // namespace

TEST(HeadGapKeyboard, HeightCheckOfTheTypedGap) {
    PageBench bench({.model = "12", .level = 5});
    HeadsState = 3;
    bench.App().SetPrinterState(3);
    set("Motion.CarriageHeight.EncoderResolution", 2540);
    set("Motion.CarriageHeight.Offset", 1000);
    HeadGapEdit edit(bench);
    ASSERT_NE(edit.keyboard, nullptr);
    ASSERT_NE(edit.widget(206), nullptr);
    struct Case {
        const char* typed;
        bool enabled;
        Lines trace;
    };
    const Case cases[] = {
        {"2.5", true, {"CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 1250, 0, 0)"}},
        {"0", true, {"CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 1000, 0, 0)"}},
        {"50", true, {"CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 6000, 0, 0)"}},
        {"51", false, {}},
        {"99", false, {}},
    };
    for (const Case& c : cases) {
        edit.type(c.typed);
        EXPECT_EQ(edit.widget(206)->enabled != 0, c.enabled) << c.typed << " " << edit.keyboard->entry;
        if (c.enabled) { EXPECT_EQ(edit.touch(206, c.trace.size()), c.trace) << c.typed; }
    }
}

TEST(HeadGapKeyboard, ArrowsLeaveTheCappingBeforeJogging) {
    PageBench bench({.model = "12", .level = 5});
    HeadsState = 3;
    bench.App().SetPrinterState(3);
    set("Motion.Carriage.CappingPositionZ", 3000);
    set("Motion.Carriage.PrintingPosition", 4000);
    set("Motion.Carriage.JogSpeed", 50);
    set("Motion.Carriage.MaxSpeedRange", 300);
    HeadGapEdit edit(bench);
    ASSERT_NE(edit.keyboard, nullptr);
    for (const pagetest::CarriageArrowCase& c : pagetest::CarriageArrowCases()) {
        Plotter().ZImage.Position = c.capped ? 3000 : 9000;
        EXPECT_EQ(edit.touch(c.id, c.trace.size()), c.trace) << c.capped << " " << c.id;
    }
}

TEST(HeadGapKeyboard, EmptyOnModelsUpToTwo) {
    for (const char* model : {"0", "2"}) {
        PageBench bench({.model = model, .level = 5});
        HeadsState = 3;
        bench.App().SetPrinterState(3);
        HeadGapEdit edit(bench);
        ASSERT_NE(edit.keyboard, nullptr) << model;
        for (int id : {206, 1480, 1481}) EXPECT_EQ(edit.widget(id), nullptr) << model << " " << id;
    }
}

// On the model's device models: with the carriage at the capping and the height drive not ready, the uncapping
// fails and the left arrow stops there, without moving to the printing position or jogging.
TEST(HeadGapKeyboard, AFailedUncappingStopsTheLeftArrow) {
    PageBench bench({.model = "12", .level = 5, .stepped = true});
    HeadsState = 3;
    bench.App().SetPrinterState(3);
    bench.Tick();
    CTRL_UpdateEncoders();
    set("Motion.Carriage.CappingPositionZ", Plotter().ZImage.Position);
    ASSERT_EQ(CTRL_GetStatus(33), 1);
    std::shared_ptr<qv::sim::DeviceModel> z1 = bench.Machine()->Device("Z1 Motor");
    ASSERT_NE(z1, nullptr);
    z1->stickBits(0x6041, 0, 0x08, 0x08);  // the statusword's fault bit
    bench.Tick();
    HeadGapEdit edit(bench);
    ASSERT_NE(edit.keyboard, nullptr);
    EXPECT_EQ(edit.touch(1480, 2), (Lines{"CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 0)",
                                          "CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 0, 0)"}));
    z1->release(0x6041, 0);
}
