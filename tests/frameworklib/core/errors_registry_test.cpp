/*
 * Exercises the error registry alone and through an application object. Templates registered under
 * a device, axis, code and value are matched against a query, their $ placeholders are expanded,
 * and a raised error goes first to the application and then to the panel queue. driver() and
 * query() build the inputs. The later tests cover the dump to a callback or file and registration
 * while other threads read. dump_errors takes no registry argument, so its tests need a live
 * application object that holds the registrations.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "frameworklib/core/app/panel_queue.h"
#include "frameworklib/core/app/qvfapp.h"
#include "app_test_util.h"
#include "recording_app.h"
#include "test_util.h"

namespace {

// The id 7 shows up as "U7" in the expected short codes and the name in the expanded texts. Three
// of the six axis slots have names, so tests stay within axes 0 to 2.
ErrorDevice driver() {
    ErrorDevice d;
    d.id = 7;
    d.name = "Carriage";
    d.axisNames = {"X", "Y", "Z", "", "", ""};
    return d;
}

// Builds the record a raise would hand to the registry. Axis -1 stands for the device as a whole
// and leaves axisName empty. An axis passed without a device is ignored, and an axis with a device
// must be a valid index into axisNames.
ErrorRecord query(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3, std::string message,
                  const ErrorDevice* device = nullptr, std::int32_t axis = -1, std::int32_t flags = 0) {
    ErrorRecord q;
    q.code = code;
    q.value1 = v1;
    q.value2 = v2;
    q.value3 = v3;
    q.message = std::move(message);
    q.flags = flags;
    if (device) {
        q.deviceId = device->id;
        q.deviceName = device->name;
        q.axis = axis;
        if (axis >= 0) q.axisName = device->axisNames[static_cast<std::size_t>(axis)];
    }
    return q;
}

TEST(ErrorRegistry, ExpandsTheBestMatchAndItsPlaceholders) {
    ErrorDevice d = driver();
    ErrorRegistry reg;
    // Code 512 is registered twice, with first value 0 as the general entry and 1 as the special
    // one. A query with value 1 takes the second text, while value 7 has no entry of its own and
    // falls back to the first.
    reg.RegisterError(ErrorDevice::any(), ErrorAxis::Any, 512, 0, 0, 0, "$d|<Limit switch reached>", 0);
    reg.RegisterError(ErrorDevice::any(), ErrorAxis::Any, 512, 1, 0, 0, "$d|<Min. limit switch reached>", 0);
    reg.RegisterError(nullptr, ErrorAxis::None, 901, 0, 0, 0, "Shared Object Not Found!|$m", 0x20);
    // Covers the placeholders in one template. Without a device $u and $a expand to nothing, and
    // the unknown $x vanishes too, which leaves two spaces before "end". The template has no $m,
    // so the custom message "tail" is appended directly.
    reg.RegisterError(nullptr, ErrorAxis::None, 600, 0, 0, 0, "v=$1,$2,$3 c=$c s=$e/$i $u$a$x end", 0);
    reg.RegisterError(nullptr, ErrorAxis::None, 601, 0, 0, 0, "Hex", kErrorFlagHexValues);
    reg.RegisterError(nullptr, ErrorAxis::None, 602, 0, 0, 0, "custom: $m, again $m", 0);
    // The lone $ at the end is dropped before the message is appended. With the message "$c" the
    // result is "ends with $c", not the code number.
    reg.RegisterError(nullptr, ErrorAxis::None, 603, 0, 0, 0, "ends with $", 0);
    reg.RegisterError(&d, ErrorAxis::Any, 604, 0, 0, 0, "$u|$a|$d", 0);
    reg.RegisterError(&d, ErrorAxis::None, 605, 3, 0, 0, "device three", 0);
    reg.RegisterError(ErrorDevice::any(), ErrorAxis::None, 605, 0, 0, 0, "any device", 0);

    struct Case {
        const char* name;
        ErrorRecord q;
        std::string text;
        std::string shortCode;
        std::int32_t flags;
    };
    // A short code holds the code, the unit with its axis index, then the values. Trailing zeros
    // are left out but a zero between values stays: 3, 0, 5 gives "#4711,3,0,5", while the
    // fallback text skips it and reads "3,5". The negative codes have texts although this test
    // registers none for them, and their short code is empty.
    const std::vector<Case> cases = {
        {"specific value wins", query(512, 1, 0, 0, "", &d, 2), "<Carriage:Z unit>|<Min. limit switch reached>",
         "#512,U7:2,1", 0},
        {"generic when no value matches", query(512, 7, 0, 0, "", &d, 2), "<Carriage:Z unit>|<Limit switch reached>",
         "#512,U7:2,7", 0},
        {"custom message", query(901, 0, 0, 0, "Pause"), "Shared Object Not Found!|Pause", "#901", 0x20},
        {"unregistered code", query(4711, 3, 0, 5, ""), "Error #4711,3,5|", "#4711,3,0,5", 0},
        {"unregistered code of a driver axis", query(4711, 0, 0, 0, "m", &d, 0), "<Carriage:X unit>|Error #4711|m",
         "#4711,U7:0", 0},
        {"values, code and short code", query(600, 1, -2, 3, "tail"), "v=1,-2,3 c=600 s=#600,1,-2,3/#600,1,-2,3  endtail",
         "#600,1,-2,3", 0},
        {"hexadecimal values in the short code only", query(601, 31, 0, 0, ""), "Hex", "#601,0x1F", kErrorFlagHexValues},
        {"hexadecimal asked by the raise", query(4711, 255, 1, 0, "", nullptr, -1, kErrorFlagHexValues),
         "Error #4711,255,1|", "#4711,0xFF,0x1", 0},
        {"custom message holding placeholders is not expanded again", query(602, 0, 0, 0, "$m$1$"),
         "custom: $m$1$, again $m$1$", "#602", 0},
        {"appended custom message is taken as it stands", query(603, 0, 0, 0, "$c"), "ends with $c", "#603", 0},
        {"unit, axis and unit-axis of a driver", query(604, 0, 0, 0, "", &d, 1), "<Carriage unit>|<Y axis>|<Carriage:Y unit>",
         "#604,U7:1", 0},
        {"a driver's own registration beats any device", query(605, 3, 0, 0, "", &d), "device three", "#605,U7,3", 0},
        {"negative codes", query(-3, 0, 0, 0, ""), "<Password mismatch>", "", 0x20},
        {"username taken", query(-1, 0, 0, 0, ""), "<Username already taken>", "", 0x20},
    };
    for (const auto& c : cases) {
        auto r = reg.ExpandError(c.q, false);
        EXPECT_EQ(r->message, c.text) << c.name;
        EXPECT_EQ(r->shortCode, c.shortCode) << c.name;
        // The flags come from the matched registration, not from the query. A raise that asks for
        // hexadecimal values gets them in its short code, yet an unregistered code still returns
        // flags 0.
        EXPECT_EQ(r->flags, c.flags) << c.name;
    }
}

TEST(ErrorRegistry, TemplateModeAndRegistrationReplacement) {
    ErrorRegistry reg;
    reg.RegisterError(nullptr, ErrorAxis::None, 900, 0, 0, 0, "first", 0);
    reg.RegisterError(nullptr, ErrorAxis::None, 900, 0, 0, 0, "$u $a $d $m", 0x20);
    // Both registrations share device, axis, code and values, so the second replaces the first in
    // text and flags instead of adding an entry.
    EXPECT_EQ(reg.Count(), 1u);
    // Template mode puts bracketed names in place of the unit, axis and message, so the text
    // passed in the query must not appear.
    auto r = reg.ExpandError(query(900, 0, 0, 0, "ignored"), true);
    EXPECT_EQ(r->message, "[Unit] [Axis] [Unit:Axis] [custom_message]");
    EXPECT_EQ(r->flags, 0x20);

    // Long templates and messages are cut to what the panel's record holds, on a character boundary.
    reg.RegisterError(nullptr, ErrorAxis::None, 1, 0, 0, 0, std::string(600, 'x') + "$m", 0);
    r = reg.ExpandError(query(1, 0, 0, 0, std::string(600, 'y')), false);
    EXPECT_EQ(r->message.size(), kErrorTextMax);
    // The last character takes two bytes, making 512 in all. The limit falls inside it, so both
    // bytes must go and 510 remain; keeping one would leave invalid UTF-8.
    reg.RegisterError(nullptr, ErrorAxis::None, 2, 0, 0, 0, std::string(510, 'x') + "\xC3\xA9", 0);
    r = reg.ExpandError(query(2, 0, 0, 0, ""), false);
    EXPECT_EQ(r->message, std::string(510, 'x'));
}

// The short codes of the errors offered to the application, in order.
std::vector<std::string> shortCodes(RecordingApp& app) {
    std::vector<std::string> codes;
    for (const ErrorRecord& e : app.Records()) codes.push_back(e.shortCode);
    return codes;
}

// A fault raised every cycle while the panel shows nothing: each distinct error waits once in the queue, and
// is queued again once the panel has taken it.
TEST(ErrorRegistry, AnErrorWaitingInThePanelQueueIsNotQueuedAgain) {
    RecordingApp app;
    PanelQueue panel;
    app.SetMainPanel(&panel);
    app.RegisterFrameworkErrors();
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(app.RaiseError(905, 0, 0, 0, "Dryer"));
        // The first value alternates between 0 and 1, which makes two distinct errors of code 904.
        // RaiseError answers true even when an equal error is already waiting.
        EXPECT_TRUE(app.RaiseError(904, i % 2, 0, 0, nullptr));
    }
    EXPECT_TRUE(app.PostPanelCommand(-1, 233));
    EXPECT_TRUE(app.PostPanelCommand(-1, 233));
    // Three distinct errors (905, 904 with 0 and 904 with 1) plus two commands make five. The
    // equal commands are both kept, because merging applies to errors and not to commands.
    EXPECT_EQ(panel.Size(), 5u);
    PanelMessage m;
    ASSERT_TRUE(panel.Get(m, std::chrono::milliseconds(0)));
    ASSERT_TRUE(m.record);
    EXPECT_EQ(m.record->code, 905);
    // Taking the 905 left four messages, so the same error may be queued again and the size
    // returns to five.
    EXPECT_TRUE(app.RaiseError(905, 0, 0, 0, "Dryer"));
    EXPECT_EQ(panel.Size(), 5u);
    // The application hears of every raise, merged or not: 2 x 1000 in the loop and one more after
    // the Get.
    EXPECT_EQ(app.Codes().size(), 2001u);
}

TEST(ErrorRegistry, RaiseOffersToTheApplicationAndPostsToThePanel) {
    RecordingApp app;
    PanelQueue panel;
    app.SetMainPanel(&panel);
    app.RegisterFrameworkErrors();
    // Registering the framework's errors a second time replaces the same entries, so the count
    // stays at six.
    app.RegisterFrameworkErrors();
    EXPECT_EQ(app.Errors().Count(), 6u);

    EXPECT_TRUE(app.RaiseError(905, 0, 0, 0, "Dryer"));
    PanelMessage m;
    ASSERT_TRUE(panel.Get(m, std::chrono::milliseconds(0)));
    EXPECT_EQ(m.message, 0x8041u);
    EXPECT_EQ(static_cast<std::uint32_t>(m.wParam), 0x51564645u);
    ASSERT_TRUE(m.record);
    EXPECT_EQ(m.record->message, "Dryer|Connection Lost!");

    // An application that declines an error makes RaiseError return false and keeps it from the
    // panel. The error is still recorded, as "#904,1" shows.
    app.accept = false;
    EXPECT_FALSE(app.RaiseError(904, 1, 0, 0, nullptr));
    EXPECT_EQ(panel.Size(), 0u);
    EXPECT_EQ(shortCodes(app), (std::vector<std::string>{"#905", "#904,1"}));

    ErrorInfo info;
    // LookupError expands the text without offering the error to the application, so the number of
    // recorded codes stays at two.
    EXPECT_TRUE(app.LookupError(info, 904, 0, 0, 0, "Link"));
    EXPECT_EQ(info.message, "Link|Queue Overrun!");
    EXPECT_EQ(app.Codes().size(), 2u);

    EXPECT_TRUE(app.PostPanelCommand(-1, 233));
    ASSERT_TRUE(panel.Get(m, std::chrono::milliseconds(0)));
    EXPECT_EQ(m.message, 0x8040u);
    EXPECT_EQ(m.wParam, -1);
    EXPECT_EQ(m.lParam, 233);
    app.SetMainPanel(nullptr);
    EXPECT_FALSE(app.RaiseError(900, 0, 0, 0, "no panel"));
}

TEST(ErrorRegistry, DumpWritesSortedTemplatesToThePageAndTheFile) {
    qvtest::TempDir dir;
    // The file dump goes to the current folder, so the test moves into the temporary one. cwd is
    // declared after dir and is therefore destroyed before it.
    qvtest::CurrentFolder cwd(dir.path());
    QVFapp app;
    app.SetMachineModelName("Wide");
    ErrorDevice d = driver();
    app.RegisterError(905, "$m|Connection Lost!", 0x20);
    app.RegisterError(&d, errorAxis(1), 512, 2, "$d|<Limit>", 0);
    app.RegisterError(300, 5, "<Pump> $1 $m", 0);
    std::vector<std::string> lines;
    dump_errors([&](const std::string& line) { lines.push_back(line); });
    // The lines come out sorted although 905 was registered first. Angle brackets are removed, $1
    // becomes the registered value (5 for code 300) and $m its bracketed name. The callback's
    // lines end in "<br>", the file's do not.
    EXPECT_EQ(lines, (std::vector<std::string>{"#300,5                   Pump 5 [custom_message]<br>\n",
                                               "#512,U7:1,2              Carriage:Y unit|Limit<br>\n",
                                               "#905                     [custom_message]|Connection Lost!<br>\n"}));
    // An empty callback selects the file, whose name carries the machine model name set above.
    dump_errors(nullptr);
    EXPECT_EQ(qvtest::readFile(dir / "errors (Wide).txt"),
              "#300,5                   Pump 5 [custom_message]\n"
              "#512,U7:1,2              Carriage:Y unit|Limit\n"
              "#905                     [custom_message]|Connection Lost!\n");
}

TEST(ErrorRegistry, RegisteringWhileOtherThreadsRaiseAndDump) {
    RecordingApp app;
    std::atomic<bool> stop{false};
    std::thread raiser([&] {
        while (!stop) {
            ErrorInfo info;
            app.LookupError(info, 1000, 0, 0, 0, "x");
        }
    });
    std::thread dumper([&] {
        while (!stop) {
            dump_errors([](const std::string&) {});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The value i is part of the key, so all 2000 registrations are distinct although the codes
    // repeat after 300: i = 300 uses code 1000 again, with value 300. Code 1000 is also the one
    // being looked up meanwhile.
    for (int i = 0; i < 2000; ++i) app.RegisterError(1000 + i % 300, i, "text $m", 0);
    stop = true;
    // Both threads use objects of this scope and must be joined before it ends; destroying a
    // joinable std::thread would end the process.
    raiser.join();
    dumper.join();
    EXPECT_EQ(app.Errors().Count(), 2000u);
}

}  // namespace
