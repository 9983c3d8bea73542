// The status-and-controls side panel inside the home page: the bottom bar per model (units, slots, small
// buttons, the dryer program's fields), the texts and colours of the values shown, glue mode, the hold needed
// during a job, the washer options float page and the dryer panel, and the bad readings it meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/machine_type.h"
#include "app/parameters/settings_parameters.h"
#include "frameworklib/core/control/analog_input.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/widget_flags.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/models/belt_machine.h"
#include "machine/plotter.h"
#include "machine/units/moving_roll.h"
#include "machine/units/unit_builders.h"
#include "netns.h"
#include "page_bench.h"
#include "pages/local_mode_page.h"
#include "pages/status_and_controls_page.h"
#include "platform/winsys/screen.h"
#include "printengine/test_draw.h"
#include "state/print_engine_state.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using pagetest::PageBench;
using Lines = std::vector<std::string>;
// UTF-8 bytes of the degree sign, kept apart from the text that follows it: a hex escape takes in
// the hex digits after it, so the "C" of "22°C" written in the same literal would become part of
// the escape.
constexpr const char* kDeg = "\xC2\xB0";

// ASSERT leaves only this helper, not the calling test. A missing key is recorded as a failure and
// the null pointer is never used, but the test carries on with the old value.
void set(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    ASSERT_NE(p, nullptr) << key;
    ASSERT_TRUE(p->SetValue(value, false)) << key << " " << value;
}

// These are process-wide globals, so a value one test leaves behind would be read by the next.
// HomeBench calls this on the way in and on the way out. The ambient values 25 and 55 lie in the
// ranges where the environment icons carry no tint.
void resetMachine() {
    MachineStatusFlags = 0;
    JobState = 0;
    HeadsState = 3;
    StatusPanelOpen = false;
    Plotter().VacuumZoneCount = 0;
    EnvironmentSensorPresent = 1;
    MachineAmbient.Temperature = 25;
    MachineAmbient.Humidity = 55;
    PressureRollTemperature = 0;
    BeltMachine().BeltTemperature = 0;
    DryerRecord& d = Plotter().DryerState;
    d.SharedBools[1] = false;
    d.SharedByte = 0;
    // The reference matters: the elements are written through to the shared record, and a copy
    // would leave it as it was. Tests use the first four as zone temperatures and the next four as
    // set points.
    for (auto& s : d.SharedShorts) s = 0;
}

// The bench member is built before the constructor body runs, so the resets and options act on a
// machine that already has its model. Options a case needs are set after construction and before
// show(), because the constructor switches the bar's optional units off.
struct HomeBench {
    explicit HomeBench(const char* model) : bench({.model = model}) {
        resetMachine();
        // 3 is the state the machine reaches once Initialize has finished, the one in which
        // LocalModePage comes up.
        bench.App().SetPrinterState(3);
        // The bar's optional units off unless a case installs them.
        for (const char* key : {"Options.EnableWidener", "Options.EnableStaticBars", "Options.StaticDischargeBar",
                                "Options.PressureRoll", "Options.EnableExtraction", "Options.EnableIRlamps",
                                "Options.EnableBeltHeater", "Options.ExternalFeeder", "Options.EnableMovingRoll",
                                "Options.MovingRollHeater", "Options.EnableDryer"})
            set(key, 0);
    }
    // The body runs while the bench still exists. resetMachine() puts the ambient readings at 25
    // and 55, so they have to be zeroed after it, not before.
    ~HomeBench() {
        resetMachine();
        MachineAmbient.Temperature = 0;
        MachineAmbient.Humidity = 0;
    }
    void show() { ASSERT_TRUE(bench.Show("LocalModePage")); }
    QVFwidget& w(int id) { return bench.Panel().Slot(id); }
    std::string text(int id) { return w(id).rawText; }
    // "id x,y wxh" of the bar's controls (the bottom rows), by id.
    Lines bar() {
        // The limit of 500 takes in both rows of the bar, whose tops are at pixels 518 and 556,
        // and leaves out controls higher on the page. Positions and sizes go into one string, so a
        // mismatch prints the whole layout.
        Lines lines;
        for (const pagetest::WidgetState& s : bench.Dump())
            if (s.y >= 500)
                lines.push_back(std::to_string(s.id) + " " + std::to_string(s.x) + "," + std::to_string(s.y) + " " +
                                std::to_string(s.w) + "x" + std::to_string(s.h));
        return lines;
    }
    PageBench bench;
};

}  // namespace

// The expected numbers follow one rule: the pitch is 794 / n rounded down, and the row is centred
// with its start one pixel further right. For n = 3 the pitch is 264, the row takes 792, and the
// first slot starts at (800 - 792) / 2 + 1 = 5; slot 2 then starts at 5 + 2 * 264 = 533.
TEST(StatusAndControls, BarSlots) {
    struct Case {
        int n, i, x, pitch;
    };
    const Case cases[] = {
        {1, 0, 4, 794},
        {3, 0, 5, 264}, {3, 1, 269, 264}, {3, 2, 533, 264},
        {9, 0, 5, 88}, {9, 8, 709, 88},
        {0, 0, 0, 0},  // no unit: no slot, no division
    };
    for (const Case& c : cases) {
        const BarSlot s = BarSlotOf(800, c.n, c.i);
        EXPECT_EQ(s.x, c.x) << c.n << " " << c.i;
        EXPECT_EQ(s.pitch, c.pitch) << c.n << " " << c.i;
    }
}

// Rows 8.7 (pixel 518, 1.3 rows = 76 high; a small button 0.65 rows = 38) and 9.35 (pixel 556).
TEST(StatusAndControls, BarPerModel) {
    struct Option {
        const char* key;
        double value;
    };
    struct Case {
        const char* model;
        std::vector<Option> options;
        Lines bar;
    };
    // A main control is two pixels narrower than its slot, which leaves the gap to the next one:
    // 198 gives 196, 158 gives 156, 397 gives 395. A single small button ends at its main
    // control's right edge, as 44 does on model 3: 334 + 65 = 203 + 196 = 399. The order on screen
    // is by unit, not by id: 46 stands left of 42 there.
    const Case cases[] = {
        // Four units: slots of 198 from pixel 5, main controls 196 wide.
        {"3",
         {{"Options.EnableWidener", 1}, {"Options.EnableStaticBars", 1}, {"Options.StaticDischargeBar", 1},
          {"Options.PressureRoll", 1}, {"Options.MovingRollHeater", 1}, {"Options.EnableMovingRoll", 1}},
         {"42 203,518 196x76", "44 334,518 65x38", "45 290,518 44x38", "46 5,518 196x76", "50 401,518 196x76",
          "51 509,518 44x38", "52 553,518 44x38", "66 599,518 196x76", "71 730,518 65x38"}},
        {"10",
         {{"Settings.VacuumPlate.Power", 2}, {"Options.EnableDryer", 1}, {"Options.EnableIRlamps", 1},
          {"Options.ExternalFeeder", 1}},
         {"58 203,518 196x76", "60 334,518 65x38", "81 599,518 196x76", "82 5,518 196x76", "84 136,518 65x38",
          "85 401,518 196x76", "87 532,518 65x38"}},
        // Five units: slots of 158 from pixel 6; the dryer program's power control and zones in pixels.
        {"12",
         {{"Options.EnableWidener", 2}, {"Status.WidenerSelvedgesPresent", 1}, {"Options.PressureRoll", 1},
          {"Options.EnableMovingRoll", 1}, {"Options.EnableBeltHeater", 1}, {"Options.EnableDryer", 1}},
         {"46 6,518 156x76", "47 97,518 65x38", "48 146,518 65x38", "50 164,518 156x76", "51 232,518 44x38",
          "52 276,518 44x38", "63 638,518 156x76", "65 729,518 65x38", "66 322,518 156x76", "67 434,518 44x38",
          "236 480,518 156x76", "1711 480,518 71x39", "1712 550,518 44x39", "1713 593,518 43x39",
          "1714 550,556 44x38", "1715 593,556 43x38"}},
        // Two units: slots of 397 from pixel 4; the dryer with a temperature setting.
        {"8", {{"Options.EnableDryer", 2}}, {"58 401,518 395x76", "62 731,518 65x38", "82 4,518 395x76"}},
    };
    // A fresh bench per case keeps one model's options from adding units to the next one's bar,
    // where a single extra unit would change the pitch and so move the other controls.
    for (const Case& c : cases) {
        HomeBench h(c.model);
        for (const Option& o : c.options) set(o.key, o.value);
        h.show();
        h.bench.Tick();
        EXPECT_EQ(h.bar(), c.bar) << "model " << c.model << "\n" << h.bench.DumpText();
    }
}

TEST(StatusAndControls, EnvironmentPaneAndBuffer) {
    HomeBench h("12");
    set("Settings.LeftInfoPane", 2);
    h.show();
    struct Case {
        int t, h;
        const char *tText, *hText, *tIcon, *hIcon;
    };
    const std::string tDeg = std::string("22") + kDeg + "C";
    // The pairs sit on both sides of the limits: 22 and 28 tint the thermometer while 23 and 27 do
    // not, and 49 tints the humidity icon while 50 and 80 do not.
    const Case cases[] = {
        {22, 49, "22", "49%", "Icon_Temperature[36,36]#000000FF", "Icon_Humidity[36,36]#00FF8000"},
        {23, 50, "23", "50%", "Icon_Temperature[36,36]#00000000", "Icon_Humidity[36,36]#00000000"},
        {27, 80, "27", "80%", "Icon_Temperature[36,36]#00000000", "Icon_Humidity[36,36]#00000000"},
        {28, 30, "28", "30%", "Icon_Temperature[36,36]#00FF0000", "Icon_Humidity[36,36]#00FF8000"},
    };
    for (const Case& c : cases) {
        MachineAmbient.Temperature = c.t;
        MachineAmbient.Humidity = c.h;
        h.bench.Tick();
        EXPECT_EQ(h.text(100), std::string(c.tText) + kDeg + "C") << c.t;
        EXPECT_EQ(h.text(102), c.hText) << c.h;
        EXPECT_EQ(std::string(h.w(99).iconSpec), c.tIcon) << c.t;
        EXPECT_EQ(std::string(h.w(101).iconSpec), c.hIcon) << c.h;
    }
    // An unchanged reading on a tick writes nothing into the environment fields.
    h.w(100).Printf("%s", "kept");
    // The marker text shows whether the page writes the field: it survives a tick with the same
    // reading and is replaced as soon as the temperature moves from 28 to 24.
    h.bench.Tick();
    EXPECT_EQ(h.text(100), "kept");
    MachineAmbient.Temperature = 24;
    h.bench.Tick();
    EXPECT_EQ(h.text(100), std::string("24") + kDeg + "C");
    EXPECT_EQ(h.bench.Dump(217), "");  // no buffer line in the environment pane

    // The receiving buffer pane.
    set("Settings.LeftInfoPane", 3);
    // 50 received of 200 expected gives the 25%. The page is shown again afterwards because the
    // pane is picked when the page is built; the environment fields are then gone from it.
    JobDataExpected = 200;
    JobDataReceived = 50;
    h.show();
    h.bench.Tick();
    EXPECT_EQ(h.text(217), "Buffer: 25%");
    EXPECT_EQ(h.bench.Dump(100), "");
    JobDataExpected = 0;  // nothing announced: no division
    h.bench.Tick();
    EXPECT_EQ(h.text(217), "Buffer: 0%");
    // Neither counter is covered by resetMachine(), so both are left at zero for later tests.
    JobDataReceived = 0;
}

TEST(StatusAndControls, EnvironmentPaneWithoutSensor) {
    HomeBench h("12");
    set("Settings.LeftInfoPane", 2);
    // Set after the bench is built, since its constructor marks the sensor as present; its
    // destructor does so again for the next test.
    EnvironmentSensorPresent = 0;
    h.show();
    h.bench.Tick();
    for (int id : {99, 100, 101, 102, 217}) EXPECT_EQ(h.bench.Dump(id), "") << id;
    // Showing the page changes the setting itself: the requested pane 2 falls back to 0 when there
    // is no sensor to fill it.
    EXPECT_EQ(SettingsParms.LeftInfoPane, 0);
}

// Temperatures are in tenths of a degree and set points in whole degrees. 215 is shown as " 21°",
// the fraction cut off, and is blue against a set point of 25. A zone with a set point but no
// reading stays visible with an empty text; one with neither is hidden.
TEST(StatusAndControls, DryerProgramZones) {
    HomeBench h("12");
    set("Options.EnableDryer", 1);
    h.show();
    DryerRecord& d = Plotter().DryerState;
    struct Case {
        const char* name;
        bool fault;
        short temps[4], setpoints[4];
        std::uint8_t power;
        Lines zones;  // "text visible blue" per zone
        const char* warning;
        int powerOn;
    };
    const std::string deg = kDeg;
    // In the second case 18.0 against 20 is blue and 40.0 against 40 is not, so a zone has no
    // two-degree margin like the pressure roll's, which is still black at exactly two below. A
    // leading "-" in the zones means text and colour are not compared, and a powerOn of -1 skips
    // the power checks.
    const Case cases[] = {
        {"zone 1 cold, zone 2 silent, 3 and 4 off", false, {215, 0, 0, 0}, {25, 20, 0, 0}, 0,
         {" 21" + deg + " 1 1", " 1 1", " 0 0", " 0 0"}, "", 0},
        {"all reporting", false, {300, 180, 400, 0}, {25, 20, 40, 10}, 1,
         {" 30" + deg + " 1 0", " 18" + deg + " 1 1", " 40" + deg + " 1 0", " 1 1"}, "", 1},
        {"link in fault", true, {300, 180, 400, 100}, {25, 20, 40, 10}, 1, {"- 0 -", "- 0 -", "- 0 -", "- 0 -"},
         "Icon_Warning", -1},
    };
    for (const Case& c : cases) {
        d.SharedBools[1] = c.fault;
        d.SharedByte = c.power;
        for (int i = 0; i < 4; ++i) {
            d.SharedShorts[i] = c.temps[i];
            d.SharedShorts[4 + i] = c.setpoints[i];
        }
        h.bench.Tick();
        for (int i = 0; i < 4; ++i) {
            const QVFwidget& z = h.w(1712 + i);
            const std::string text = c.zones[i][0] == '-' ? "-" : z.rawText;
            const std::string blue = c.zones[i][0] == '-' ? "-" : (z.textB == 255 && z.textR == 0) ? "1" : "0";
            EXPECT_EQ(text + " " + std::to_string(z.visible) + " " + blue, c.zones[i]) << c.name << " zone " << i + 1;
            // The zones are readouts and stay disabled in each case; the power control 1711 is the
            // part that takes a press.
            EXPECT_EQ(z.enabled, 0) << c.name;
        }
        EXPECT_EQ(std::string(h.w(236).iconSpec), c.warning) << c.name;
        if (c.powerOn >= 0) {
            EXPECT_EQ(h.w(1711).on, c.powerOn) << c.name;
            // The hold flag follows the power state: set while the dryer is on, so that switching
            // off needs a hold, and clear while it is off, so that a touch is enough to switch on.
            EXPECT_EQ((h.w(1711).flags & UI_HOLD_OFF) != 0, c.powerOn == 1) << c.name;
        }
    }
}

// The same on the dryer program's stand-in, which the machine starts and links to as it would the program: the
// power control and the zones show what the program publishes; a program in fault hides the zones.
TEST(StatusAndControls, DryerProgramOnTheSimulator) {
    QVTEST_IN_PRIVATE_NAMESPACE();  // the link's fixed port
    HomeBench h("12");
    set("Options.EnableDryer", 1);
    // The steps below rely on the machine being of the kind that works with the dryer program, so
    // the test stops here if the model and option do not give it.
    ASSERT_EQ(GetMachineType(), units::kDryerProgramKind);
    // The program sits in the working folder's sibling "Calor-A".
    const fs::path root = h.bench.Folder();
    fs::create_directories(root / "run");
    fs::create_directories(root / "Calor-A");
    fs::create_symlink(fs::path(QV_BINARY_DIR) / "sim/dryer/sim_dryer", root / "Calor-A/QV-CDryer64.exe");
    const fs::path control = root / "dryer_control";
    // The text is written beside the control file and then renamed over it. A rename within one
    // folder replaces the file in one step, so the running program cannot read a half-written one.
    auto steer = [&](const std::string& text) {
        qvtest::writeFile(control.string() + ".new", text);
        fs::rename(control.string() + ".new", control);
    };
    // The control file has to exist before the program starts, so that its first values are known
    // ones.
    steer("Temp1=215\nTemp2=0\nTemp3=0\nTemp4=0\nTempSetPoint=25\n");
    // The variable is set before AddDryerLink() because a started process takes its environment
    // from its parent at that moment. The working folder is moved to "run" for the same call,
    // which makes "Calor-A" its sibling. Both are undone right after, so neither leaks into the
    // rest of the run.
    setenv("QV_DRYER_CONTROL", control.c_str(), 1);
    fs::current_path(root / "run");
    Plotter().AddDryerLink();
    fs::current_path(root);
    unsetenv("QV_DRYER_CONTROL");
    // Start and linking take real time in another process, so the test waits for the link before
    // it builds the page on its values.
    ASSERT_TRUE(h.bench.Until([] { return DryerShareLink().Ready(); })) << "the program links its values and buttons";
    h.show();

    const DryerRecord& d = Plotter().DryerState;
    struct Case {
        const char* name;
        std::string control;
        short temps[4];
        std::uint8_t power;
        bool fault;
        Lines zones;  // "text visible blue" per zone
    };
    const std::string deg = kDeg;
    // One set point of 25 serves the zones here, so in the second case 18 is blue while 30 and 40
    // are not. Unlike in the test above, the hidden zones of the first case are compared in text
    // and colour too.
    const Case cases[] = {
        {"zone 1 cold, zone 2 silent, 3 and 4 off", "Temp1=215\nTemp2=0\nTemp3=0\nTemp4=0\nTempSetPoint=25\n",
         {215, 0, 0, 0}, 1, false, {" 21" + deg + " 1 1", " 1 1", " 0 1", " 0 1"}},
        {"all reporting, power off", "Power=0\nTemp1=300\nTemp2=180\nTemp3=400\nTemp4=0\nTempSetPoint=25\n",
         {300, 180, 400, 0}, 0, false, {" 30" + deg + " 1 0", " 18" + deg + " 1 1", " 40" + deg + " 1 0", " 1 1"}},
        {"program in fault", "Power=0\nTemp1=300\nTemp2=180\nTemp3=400\nTemp4=0\nFault=1\n", {300, 180, 400, 0},
         0, true, {" 0", " 0", " 0", " 0"}},
    };
    for (const Case& c : cases) {
        steer(c.control);
        // The values come over the link on their own time. The wait goes on until temperatures,
        // power and fault all match, since a tick taken earlier could draw a mix of the old case
        // and the new one.
        ASSERT_TRUE(h.bench.Until([&] {
            for (int i = 0; i < 4; ++i)
                if (d.SharedShorts[i].Value() != c.temps[i]) return false;
            return d.SharedByte.Value() == c.power && d.SharedBools[1].Value() == c.fault;
        })) << c.name << ": the program's values arrive";
        h.bench.Tick();
        for (int i = 0; i < 4; ++i) {
            const QVFwidget& z = h.w(1712 + i);
            const std::string blue = (z.textB == 255 && z.textR == 0) ? "1" : "0";
            // In a fault just the visibility is compared, because the text and colour of a hidden
            // zone say nothing to the operator.
            const std::string shown = c.fault ? std::to_string(z.visible)
                                              : z.rawText + std::string(" ") + std::to_string(z.visible) + " " + blue;
            EXPECT_EQ(c.fault ? " " + shown : shown, c.zones[i]) << c.name << " zone " << i + 1;
        }
        EXPECT_EQ(std::string(h.w(236).iconSpec), c.fault ? "Icon_Warning" : "") << c.name;
        if (!c.fault) {
            EXPECT_EQ(h.w(1711).on, c.power) << c.name;
            EXPECT_EQ((h.w(1711).flags & UI_HOLD_OFF) != 0, c.power == 1) << c.name;
        }
    }

    // The power control's press reaches the program over the link: switched on by a touch, off only by a hold.
    steer("Fault=0\n");
    // The last case left the program in fault, so the presses wait until the cleared flag has come
    // back over the link.
    ASSERT_TRUE(h.bench.Until([&] { return !d.SharedBools[1].Value(); }));
    h.bench.Tick();
    struct Press {
        const char* what;
        std::int64_t holdMs;  // 0: a touch
        std::uint8_t power;
    };
    // The order matters, as each press starts from the state the one before it left: off to on, on
    // and unchanged, on to off.
    const Press presses[] = {{"a touch switches on", 0, 1}, {"a touch leaves it on", 0, 1}, {"a hold switches off", 3500, 0}};
    for (const Press& p : presses) {
        if (p.holdMs) {
            ASSERT_TRUE(h.bench.Hold(1711, p.holdMs));
            ASSERT_TRUE(h.bench.Release(1711));
        } else {
            ASSERT_TRUE(h.bench.Touch(1711));
        }
        // When the expected power is the one already there, the wait below would succeed at once
        // and prove nothing. The pause gives a wrongly sent switch-off time to come back and be
        // seen.
        if (p.power == d.SharedByte.Value()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(h.bench.Until([&] { return d.SharedByte.Value() == p.power; })) << p.what;
        h.bench.Tick();
        EXPECT_EQ(h.w(1711).on, p.power) << p.what;
    }
    // The program is a process of its own, so it is told to quit before the link to it is stopped.
    steer("Quit=1\n");
    DryerShareLink().Stop();
}

TEST(StatusAndControls, RollBeltAndExtractionValues) {
    HomeBench h("12");
    set("Options.PressureRoll", 1);
    set("Options.EnableBeltHeater", 1);
    set("Options.EnableExtraction", 1);
    set("Settings.Belt.HeaterPower", 50);
    h.show();
    const std::string deg = kDeg;
    // Blue below the set point - 2, red above it + 10.
    struct Case {
        int setpoint, tenths;
        const char *text, *colour;
    };
    // Readings are in tenths. With a set point of 60 the limits are 580 and 700, both still black:
    // 579 turns blue and 701 red. The small button 52 shows the set point, padded to three places,
    // not the reading.
    const Case roll[] = {
        {60, 579, " 60", "blue"}, {60, 580, " 60", "black"}, {60, 700, " 60", "black"}, {60, 701, " 60", "red"},
    };
    // Looks at full blue first, then at full red; anything else counts as black.
    auto colour = [](const QVFwidget& w) {
        return w.textB == 255 ? "blue" : w.textR == 255 ? "red" : "black";
    };
    for (const Case& c : roll) {
        set("Status.PressureRollTemperatureSetpoint", c.setpoint);
        PressureRollTemperature = static_cast<std::int16_t>(c.tenths);
        h.bench.Tick();
        EXPECT_EQ(h.text(52), c.text + deg) << c.tenths;
        EXPECT_STREQ(colour(h.w(52)), c.colour) << c.tenths;
        EXPECT_EQ(std::string(h.w(52).iconSpec), "") << c.tenths;
    }
    // The main button carries the measured value, here the loop's last reading, 701 tenths.
    EXPECT_EQ(h.text(50), "<Pressure roll> 70.1" + deg);
    set("Status.PressureRollTemperatureSetpoint", 0);
    // A set point of 0 means the heating is off: the number gives way to the cold icon, although
    // the roll still reads 70.1.
    h.bench.Tick();
    EXPECT_EQ(h.text(52), "");
    EXPECT_EQ(std::string(h.w(52).iconSpec), "Icon_Cold");

    // The same margins around 50 put the limits at 480 and 600, but this text is not padded.
    const Case belt[] = {{50, 479, "50", "blue"}, {50, 600, "50", "black"}, {50, 601, "50", "red"}};
    for (const Case& c : belt) {
        BeltMachine().BeltTemperature = static_cast<std::int16_t>(c.tenths);
        h.bench.Tick();
        EXPECT_EQ(h.text(65), c.text + deg) << c.tenths;
        EXPECT_STREQ(colour(h.w(65)), c.colour) << c.tenths;
    }
    EXPECT_EQ(h.text(63), "<Heater> 60.1" + deg);

    // Zero carries a plus sign as well, so the field always shows a direction or "+0%".
    for (auto [value, text] : {std::pair{5, "+5%"}, std::pair{-3, "-3%"}, std::pair{0, "+0%"}}) {
        set("Settings.Belt.ExtractionCompensation", value);
        h.bench.Tick();
        EXPECT_EQ(h.text(57), text);
    }
}

TEST(StatusAndControls, DryerTemperatureAndVacuumPlatePower) {
    {
        // The inner block ends the model 8 bench before the model 10 one is built, as both work on
        // the same global machine.
        HomeBench h("8");
        set("Options.EnableDryer", 2);
        set("Settings.Belt.DryerTemperature", 30);
        AnalogInput& input = Plotter().DryerState.Input;
        // Maps raw 0 to 0 and raw 1000 to 100, so one raw step is a tenth of a degree and 291
        // reads as 29.1.
        input.SetScale(0, 0, 1000, 100);
        h.show();
        for (auto [raw, blue] : {std::pair{291, true}, std::pair{292, false}}) {
            *input.RawPtr() = static_cast<std::uint16_t>(raw);
            h.bench.Tick();
            EXPECT_EQ(h.text(58), std::string("<Dryer>: ") + (raw == 291 ? "29.1" : "29.2") + kDeg);
            EXPECT_EQ(h.w(62).textB == 255, blue) << raw;
        }
        EXPECT_EQ(h.text(62), std::string("30") + kDeg);
        *input.RawPtr() = 0;
    }
    HomeBench h("10");
    set("Settings.VacuumPlate.Power", 1);
    h.show();
    struct Case {
        int steps, power;
        const char* text;
    };
    // A plate without power steps never divides: the button keeps no percentage.
    const Case cases[] = {{0, 1, ""}, {4, 1, "50%"}, {4, 3, "100%"}, {3, 0, "33%"}};
    // Power counts from 0, so the share is (power + 1) / steps: power 1 of 4 steps gives 2/4 =
    // 50%, power 3 gives 100%, and power 0 of 3 steps gives 33%, rounded down.
    for (const Case& c : cases) {
        Plotter().VacuumZoneCount = c.steps;
        set("Settings.VacuumPlate.Power", c.power);
        h.bench.Tick();
        EXPECT_EQ(h.text(84), c.text) << c.steps << " " << c.power;
    }
}

// The plate's power steps are the vacuum zones the machine's builder counts: three on a narrow model 10, so
// each step opens a third more of the plate.
TEST(StatusAndControls, VacuumPlatePowerStepsAreTheMachinesZones) {
    // Uses PageBench directly because HomeBench would set the zone count to 0, and that count, as
    // the builder made it, is what is tested.
    PageBench bench({.model = "10", .stepped = true, .parameters = {{"Settings.VacuumPlate.Power", "1"}}});
    ASSERT_EQ(Plotter().VacuumZoneCount, 3);
    ASSERT_TRUE(bench.Show("LocalModePage"));
    for (auto [power, text] : {std::pair{1, "66%"}, std::pair{2, "100%"}, std::pair{0, "33%"}}) {
        set("Settings.VacuumPlate.Power", power);
        bench.Tick();
        EXPECT_EQ(std::string(bench.Panel().Slot(84).rawText), text) << power;
    }
}

TEST(StatusAndControls, GlueModeSwitchesThePressureRollAndWasherOff) {
    HomeBench h("12");
    set("Options.PressureRoll", 1);
    set("Status.Washer", 1);
    // Parameter ids and widget ids are separate number ranges: parameter 50 is the value glue mode
    // clears, while slot 50 further down is the pressure roll's button. Parameter 215 switches
    // glue mode.
    QVFparm::GetById(50)->SetValue(1, false);
    QVFparm::GetById(215)->SetValue(1, false);
    // Cleared before the page is shown, so the washer command found in the trace can only come
    // from the page.
    h.bench.Trace().Clear();
    h.show();
    h.bench.Tick();
    EXPECT_EQ(QVFparm::GetById(50)->Value(), 0);
    EXPECT_EQ(QVFparm::Find("Status.Washer")->Value(), 0);
    const Lines trace = h.bench.Trace().Lines("CTRL_ExecuteCommand(CMD_WASHER");
    // Comparing the whole list, not just looking for the line, also proves that the command went
    // out once and was not repeated by the tick after the show.
    EXPECT_EQ(trace, Lines{"CTRL_ExecuteCommand(CMD_WASHER, 0)"});
    EXPECT_EQ(h.w(66).enabled, 0);
    EXPECT_EQ(h.w(50).enabled, 0);
    EXPECT_NE(MachineStatusFlags.load() & (1u << 13), 0u);
    QVFparm::GetById(215)->SetValue(0, false);
    h.bench.Tick();
    // Leaving glue mode clears the status bit and frees both buttons on the next tick.
    EXPECT_EQ(MachineStatusFlags.load() & (1u << 13), 0u);
    EXPECT_EQ(h.w(66).enabled, 1);
    EXPECT_EQ(h.w(50).enabled, 1);
    // The pressure-roll cover disables the roll.
    MachineStatusFlags = 1u << 1;
    h.bench.Tick();
    EXPECT_EQ(h.w(50).enabled, 0);
}

TEST(StatusAndControls, DuringAJobSwitchingOffNeedsAHold) {
    struct Case {
        int job;
        int allowDisable;
        bool holdOff, washerEnabled;
    };
    // Without a job a touch switches off. During a job the three units need a hold, and the washer
    // button is disabled altogether unless the option allows it; with the option it is enabled but
    // still needs the hold.
    const Case cases[] = {{0, 0, false, true}, {5, 0, true, false}, {5, 1, true, true}};
    for (const Case& c : cases) {
        HomeBench h("12");
        set("Options.PressureRoll", 1);
        set("Options.EnableStaticBars", 1);
        set("Options.AllowDisableWasherWhilePrinting", c.allowDisable);
        set("Status.Washer", 1);
        // Set after the bench is built, because its constructor puts the job state back to 0.
        JobState = c.job;
        h.show();
        h.bench.Tick();
        for (int id : {66, 50, 42}) EXPECT_EQ((h.w(id).flags & UI_HOLD_OFF) != 0, c.holdOff) << c.job << " " << id;
        EXPECT_EQ(h.w(66).enabled != 0, c.washerEnabled) << c.job << " " << c.allowDisable;
    }
}

TEST(StatusAndControls, FabricMarksBlinkOnOddUpdates) {
    {
        HomeBench h("12");
        h.show();
        JobState = 5;
        h.bench.Tick(2);  // the job state rebuilds the home page
        for (int i = 0; i < 4; ++i) {
            h.bench.Tick();
            // The counter is shared by the page's instances and its phase here depends on earlier
            // updates, so the parity is read after each tick instead of being assumed. Four ticks
            // meet both phases twice.
            const bool odd = UI_PAGE_StatusAndControls::Updates() % 2 != 0;
            EXPECT_EQ(h.w(96).visible, odd ? 1 : 0) << i;
            EXPECT_EQ(h.w(97).visible, 0) << i;
        }
        // The fold bit moves the blinking from mark 96 to mark 97; the two are not shown together.
        MachineStatusFlags = 1u << 2;  // a fold
        for (int i = 0; i < 2; ++i) {
            h.bench.Tick();
            const bool odd = UI_PAGE_StatusAndControls::Updates() % 2 != 0;
            EXPECT_EQ(h.w(96).visible, 0) << i;
            EXPECT_EQ(h.w(97).visible, odd ? 1 : 0) << i;
        }
    }
    // Machines with a vacuum table have no fabric marks.
    HomeBench vacuum("10");
    vacuum.show();
    EXPECT_EQ(vacuum.bench.Dump(96), "");
}

TEST(StatusAndControls, InkDropsOfColoursInUse) {
    HomeBench h("12");
    PLOTTER& m = Plotter();
    m.Ink.ColourInUse[0] = 1;
    m.Ink.ColourInUse[1] = 0;
    m.Ink.ColourInUse[2] = 1;
    set("InkSet.Color1.ColorIndex", 3);
    set("InkSet.Color2.ColorIndex", 3);
    set("InkSet.Color3.ColorIndex", 0);  // in use, without a colour: no drop
    set("HeadsLayout.NumberOfColors", 4);
    m.Ink.ColourInUse[3] = 1;
    set("InkSet.Color4.ColorIndex", KvrPanel::kInkColourIndexes + 5);  // past the drop table: no drop
    for (int c = 0; c < 4; ++c) MachineInkStatus.LevelState[c] = 2;  // ink levels good: the plain drop
    h.show();
    EXPECT_NE(std::string(h.w(111).iconSpec).find("Icon_InkDrop"), std::string::npos);
    EXPECT_EQ(std::string(h.w(112).iconSpec), "");
    EXPECT_EQ(std::string(h.w(113).iconSpec), "");
    EXPECT_EQ(std::string(h.w(114).iconSpec), "");
    // With four colours set, the drops end at widget 114 and no fifth one is built.
    EXPECT_EQ(h.bench.Dump(115), "");
    // resetMachine() does not touch these flags, so they are cleared here for the tests that
    // follow.
    for (int c = 0; c < 4; ++c) m.Ink.ColourInUse[c] = 0;
}

TEST(StatusAndControls, UvMachinesShowTheInkHeaterTemperatures) {
    // HomeBench passes no program switches, so this test builds its bench itself and repeats the
    // reset and state 3 by hand.
    PageBench bench({.model = "12", .switches = {"-uv"}});
    resetMachine();
    bench.App().SetPrinterState(3);
    QVFparm::Find("HeadsLayout.NumberOfColors")->SetValue(2, false);
    AnalogInput* heaters = Plotter().Ink.HeaterTemperature;
    heaters[0].SetScale(0, 0, 1000, 100);
    heaters[1].SetScale(0, 0, 1000, 100);
    *heaters[0].RawPtr() = 453;
    *heaters[1].RawPtr() = 0;
    ASSERT_TRUE(bench.Show("LocalModePage"));
    bench.Tick();
    // The widgets that hold the ink drops on other machines carry the temperatures here. Raw 453
    // reads as 45.3, and a raw 0 is shown as "0.0°", not left empty.
    EXPECT_EQ(std::string(bench.Panel().Slot(111).rawText), std::string("45.3") + kDeg);
    EXPECT_EQ(std::string(bench.Panel().Slot(112).rawText), std::string("0.0") + kDeg);
    *heaters[0].RawPtr() = 0;
}

// The washer options float page, its height by model and options, and the dryer panel.
TEST(StatusAndControls, WasherOptionsAndDryerPanelCommands) {
    struct Case {
        const char* model;
        int movingBlade, airBlade;
        double height;
    };
    const Case cases[] = {{"12", 0, 0, 2.25}, {"12", 1, 1, 5.0}, {"13", 1, 0, 4.0}};
    for (const Case& c : cases) {
        HomeBench h(c.model);
        set("Options.WasherMovingBlade", c.movingBlade);
        set("Options.BeltAirBlade", c.airBlade);
        h.show();
        QVFpage* side = QVFpage::Find("StatusAndControls");
        // The command does not return until the options page is closed, so it runs aside while the
        // test inspects the page and then closes it. Calling it directly would block the test.
        auto shown = h.bench.Aside([side] { return side->OnCommand(67, false); });
        ASSERT_NE(h.bench.WaitModal(), nullptr) << c.model;
        QVFpage* options = QVFpage::Find("WasherOptions");
        EXPECT_DOUBLE_EQ(options->floatHeight, c.height) << c.model;
        EXPECT_DOUBLE_EQ(options->floatWidth, 2.05) << c.model;
        // The picture is compared for the one case that has both blades, the tallest form of the
        // page.
        if (c.movingBlade && c.airBlade) {
            const auto golden = h.bench.MatchesGolden("washer_options_model12");
            EXPECT_TRUE(golden.ok) << golden.message;
        }
        // A press outside the options page closes it, which ends the modal loop and lets the
        // waiting command return; Result() then collects its answer.
        winsys::InjectMouse(winsys::MouseAction::Down, 790, 20);
        winsys::InjectMouse(winsys::MouseAction::Up, 790, 20);
        EXPECT_TRUE(h.bench.Result(shown));
    }
}
