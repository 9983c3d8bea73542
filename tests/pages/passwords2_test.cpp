// The users page: what is shown and enabled per access level and web login, the password change, the take-over
// of a newer administrators file from the removable drive (written by a Python oracle), the HTTP
// authentication switch and the logout.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/kvr_app.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfkeyboard.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "log_capture.h"
#include "page_bench.h"
#include "pages/passwords2_page.h"
#include "platform/drives/drive_map.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using pagetest::PageBench;

// Drives the users page on a test bench and compares what it shows, stores and logs with tables of
// expected results. A login is set on the program first and the page shown afterwards, so the page
// is built for that login. Controls are then read from the bench's text dump, touched on the
// screen or commanded directly on the page object. Password prompts are answered from the test
// thread while the command runs aside. For the administrators file, a folder of the bench stands
// in for drive D:, and a tick lets the page notice what lies there before the test acts on it.
UI_PAGE_Passwords2& page() { return *static_cast<UI_PAGE_Passwords2*>(QVFpage::Find("Passwords2")); }

// "vis en" of a control, "-" when it is not declared.
std::string state(const PageBench& bench, int id) {
    // The dump line names its fields as in "en=1 vis=1", so the one character after a key is the
    // whole flag; that line gives "11". The space in front of the key keeps it from matching the
    // tail of a longer field name. The result puts visible first, whatever the order in the dump:
    // "01" is declared and enabled but hidden.
    const std::string line = bench.Dump(id);
    if (line.empty()) return "-";
    auto field = [&](const char* key) { return line[line.find(key) + std::strlen(key)]; };
    return fmt::format("{}{}", field(" vis="), field(" en="));
}

// Replaces the program's current login as a whole, without a password check. A page already on the
// screen is not redrawn here, so the tests set the login before they show the page.
void login(PageBench& bench, const std::string& name, int level, bool web) {
    CurrentLogin l;
    l.name = name;
    l.level = static_cast<std::int8_t>(level);
    l.webLogin = web;
    bench.App().SetCurrentLogin(l);
}

// D: as a folder of the bench.
struct Drive {
    explicit Drive(const fs::path& folder) : root(folder / "drive_D") {
        fs::create_directories(root);
        qv::platform::setDriveRoot('D', root.string());
    }
    // The mapping is set through a free function and would outlast this object. The tests declare
    // the drive after the bench, so this runs before the bench is destroyed.
    ~Drive() { qv::platform::setDriveRoot('D', ""); }
    // The administrators file of the oracle: number, CRC spoilt by xor, bytes cut off, names.
    void Admins(int number, int crcXor, int cut, const std::string& names) const {
        // The names stand unquoted at the end of the command line, so "boss eve" reaches the
        // script as two arguments. Error output is joined to the normal output, which lets a
        // failing script explain itself in the check below.
        const qvtest::CommandResult r = qvtest::run(fmt::format("/usr/bin/python3 {}/tests/pages/admins_file.py {} {} {} {} {} 2>&1",
                                                                QV_SOURCE_DIR, (root / "admins.dat").string(), number,
                                                                crcXor, cut, names));
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    fs::path root;
};

// Types on the keyboard once the one with that prompt runs (the one before may still be closing).
bool typeAt(PageBench& bench, const char* prompt, const std::string& text, bool cancel) {
    // Waiting for any keyboard would not do: after the first entry the old keyboard may still be
    // on top. The prompt's text tells the two apart, and it is checked for null before it is
    // compared.
    const bool open = bench.Until([&] {
        HWND top = QVFwnd::Host().TopWindowHandle();
        auto* keyboard = top ? dynamic_cast<QVFkeyboard*>(CWnd::FromHandle(top)) : nullptr;
        return keyboard && keyboard->running && keyboard->prompt && std::strcmp(keyboard->prompt, prompt) == 0;
    });
    // If the keyboard never came up, nothing is typed and the caller gets false.
    return open && bench.Type(text, cancel);
}

// Reads the list by index from 0 until GetUser reports that there is no such entry, so an empty
// list gives an empty vector. The order is that of the list, and the tests compare it too.
std::vector<std::string> admins(PageBench& bench) {
    std::vector<std::string> names;
    std::string name;
    for (int i = 0; bench.App().GetUser(AdminsList, i, name, nullptr); ++i) names.push_back(name);
    return names;
}

}  // namespace

TEST(Passwords2, ShownAndEnabledByLevelAndWebLogin) {
    PageBench bench;
    struct Case {
        int level;
        bool web;
        const char* user;
        // logout, change password, update passwords, add 1..4, auto logout and its time-out
        std::vector<std::string> states;
    };
    // The rows show the limits between levels. Control 284 is declared only at level 5, and 224
    // and 225 are enabled from level 3 on. A web login keeps 287 and 281 to 283 visible but
    // disables them ("10" instead of "11"). Control 289 is declared only in the row without a
    // login, where it is hidden as no file is offered.
    const Case cases[] = {
        {0, false, "", {"-", "-", "01", "11", "11", "11", "-", "10", "10"}},
        {3, false, "Logged as anna (<Administrator>)", {"11", "11", "-", "11", "11", "11", "-", "11", "11"}},
        {4, false, "Logged as anna (QV-Admin)", {"11", "11", "-", "11", "11", "11", "-", "11", "11"}},
        {5, false, "Logged as anna (Developer)", {"11", "11", "-", "11", "11", "11", "11", "11", "11"}},
        {3, true, "Logged as anna (<Administrator>)", {"11", "10", "-", "10", "10", "10", "-", "11", "11"}},
        {5, true, "Logged as anna (Developer)", {"11", "10", "-", "10", "10", "10", "10", "11", "11"}},
        {2, false, "Logged as anna (<Advanced user>)", {"11", "11", "-", "11", "11", "11", "-", "10", "10"}},
    };
    for (const Case& c : cases) {
        login(bench, c.level ? "anna" : "", c.level, c.web);
        ASSERT_TRUE(bench.Show("Passwords2"));
        bench.Tick();
        std::vector<std::string> states;
        // The ids stand in the order of the expected states; moving one here means moving its
        // column in the table.
        for (int id : {285, 287, 289, 281, 282, 283, 284, 224, 225}) states.push_back(state(bench, id));
        EXPECT_EQ(states, c.states) << c.level << " web " << c.web << "\n" << bench.DumpText();
        EXPECT_STREQ(bench.Widget(288)->rawText, c.user);
        // These three are visible and enabled in every row, with or without a web login.
        for (int id : {286, 290, 291}) EXPECT_EQ(state(bench, id), "11") << id;
    }
    EXPECT_NE(bench.Dump(272).find(" on=1 "), std::string::npos) << "the menu entry is lit";
}

TEST(Passwords2, ChangePasswordAsksTwiceAndAMismatchKeepsThePassword) {
    PageBench bench;
    ASSERT_EQ(bench.App().AddUser(UsersList, "anna", "old1", "old1", 2), 0);
    login(bench, "anna", 2, false);
    ASSERT_TRUE(bench.Show("Passwords2"));
    struct Case {
        const char* first;
        bool cancelFirst;
        const char* second;
        bool cancelSecond;
        bool mismatch;
        const char* password;  // the password afterwards
    };
    // The rows share one user and run in order. The first three must leave "old1" in force, and
    // only the last changes it, so a row added after it would start from "new3".
    const Case cases[] = {
        {"new1", true, "", false, false, "old1"},
        {"new1", false, "new1", true, false, "old1"},
        {"new1", false, "new2", false, true, "old1"},
        {"new3", false, "new3", false, false, "new3"},
    };
    for (const Case& c : cases) {
        bench.Trace().Clear();
        // The command ends only after its prompts are answered, so it runs aside while this thread
        // types.
        auto done = bench.Aside([] { return page().OnCommand(287, false); });
        ASSERT_TRUE(typeAt(bench, "<Enter password>", c.first, c.cancelFirst));
        // Cancelling the first prompt ends the command, so no second keyboard is awaited then.
        if (!c.cancelFirst) { ASSERT_TRUE(typeAt(bench, "<Confirm password>", c.second, c.cancelSecond)); }
        EXPECT_TRUE(bench.Result(done));
        bench.Pump();  // the raised error is posted to the panel
        const std::vector<std::string> errors = bench.Trace().Lines("ErrorDialog");
        if (c.mismatch) {
            ASSERT_EQ(errors.size(), 1u) << c.first << c.second;
            EXPECT_NE(errors[0].find("ErrorDialog(-3, "), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find("Password mismatch"), std::string::npos) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty()) << c.first << c.second;
        }
        std::string name = "anna";
        // CheckLogin answers with the user's level, here the 2 that anna was added with, so the
        // check covers both the password and an unchanged level.
        EXPECT_EQ(bench.App().CheckLogin(name, c.password, true), 2) << c.first << c.second;
    }
}

TEST(Passwords2, TakesOverOnlyANewerAdministratorsFileWithItsRightCrc) {
    PageBench bench;
    Drive drive(bench.Folder());
    ASSERT_TRUE(bench.Show("Passwords2"));
    qvtest::LogRingCapture log;
    struct Case {
        const char* what;
        int number, crcXor, cut;
        const char* names;
        bool offered;
        std::vector<std::string> after;  // the administrators afterwards, taken over when offered
    };
    // The list carries over from row to row. The two spoilt files bear number 9, higher than any
    // other, so their number cannot be why they are refused. After 5 is taken over, 4 and another
    // 5 are refused and 6 is accepted.
    const Case cases[] = {
        {"short", 9, 0, 30, "boss", false, {}},
        {"wrong CRC", 9, 1, 0, "boss eve", false, {}},
        {"newer", 5, 0, 0, "boss eve", true, {"boss", "eve"}},
        {"older", 4, 0, 0, "old", false, {"boss", "eve"}},
        {"the same number", 5, 0, 0, "same", false, {"boss", "eve"}},
        {"newer again", 6, 0, 0, "chief", true, {"chief"}},
    };
    for (const Case& c : cases) {
        drive.Admins(c.number, c.crcXor, c.cut, c.names);
        // The tick makes the page look at the drive again; without it the button would still show
        // the state of the previous file.
        bench.Tick();
        EXPECT_EQ(state(bench, 289), c.offered ? "11" : "01") << c.what;
        if (c.offered) { ASSERT_TRUE(bench.Touch(289)) << c.what; }
        EXPECT_EQ(admins(bench), c.after) << c.what;
    }
    bool logged = false;
    for (const std::string& line : log.Texts())
        logged = logged || line.find("Administrators list number 6 taken over from D:/admins.dat") != std::string::npos;
    EXPECT_TRUE(logged);
    // The list in use was saved: the program's own file holds the new administrators.
    EXPECT_EQ(fs::file_size(bench.Folder() / "admins.dat"), 64u);
    // No intermediate file may be left beside the saved list.
    EXPECT_FALSE(fs::exists(bench.Folder() / "admins.dat.import"));
}

TEST(Passwords2, AFileChangedAfterTheRefreshOrGoneIsNotTakenOver) {
    PageBench bench;
    Drive drive(bench.Folder());
    ASSERT_TRUE(bench.Show("Passwords2"));
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // Each change is made after the button was offered, so the command itself has to check the
    // file again.
    const Case cases[] = {
        {"spoilt CRC", [&] { drive.Admins(8, 0x100, 0, "mallory"); }},
        {"cut short", [&] { drive.Admins(8, 0, 40, "mallory"); }},
        {"removed", [&] { fs::remove(drive.root / "admins.dat"); }},
        {"no drive", [&] { fs::remove_all(drive.root); }},
    };
    for (const Case& c : cases) {
        // The last row deletes the whole folder. Creating it here keeps the rows independent of
        // their order.
        fs::create_directories(drive.root);
        // Number 7 is offered in each round because no round takes a list over.
        drive.Admins(7, 0, 0, "boss");
        bench.Tick();
        ASSERT_EQ(state(bench, 289), "11") << c.what;
        c.change();
        // The command is called directly, with no tick after the change; a tick would hide the
        // button first. It answers true although nothing is taken over, so the list itself is
        // checked next.
        EXPECT_TRUE(page().OnCommand(289, false)) << c.what;
        EXPECT_TRUE(admins(bench).empty()) << c.what;
        bench.Tick();
        EXPECT_EQ(state(bench, 289), "01") << c.what;
    }
}

TEST(Passwords2, HttpAuthenticationSwitchAndLogout) {
    PageBench bench;
    login(bench, "anna", 3, false);
    ASSERT_TRUE(bench.Show("Passwords2"));
    QVFparm* http = QVFparm::Find("QVF.DisableHTTPAuthentication");
    ASSERT_NE(http, nullptr);
    http->SetValue(0, false);
    // The switch starts at 0, and three touches give 1, 0 and 1, which proves it goes both ways.
    // The parameter and the lit state of the button must agree after each touch.
    for (int expected : {1, 0, 1}) {
        ASSERT_TRUE(bench.Touch(291));
        EXPECT_EQ(http->Value(), expected);
        EXPECT_NE(bench.Dump(291).find(fmt::format(" on={} ", expected)), std::string::npos) << bench.Dump(291);
    }
    ASSERT_TRUE(bench.Touch(285));
    EXPECT_EQ(bench.App().GetCurrentLogin().level, 0);
    EXPECT_STREQ(bench.Widget(288)->rawText, "");
    EXPECT_EQ(state(bench, 285), "-") << "the page was redrawn";
    // Control 289 is not declared for the level 3 login the page was shown with, so finding it now
    // also proves the rebuild.
    EXPECT_NE(state(bench, 289), "-");
}

TEST(Passwords2, LooksAsDesigned) {
    PageBench bench;
    login(bench, "anna", 5, false);
    // Fixes the switch's state, which is part of the picture.
    QVFparm::Find("QVF.DisableHTTPAuthentication")->SetValue(0, false);
    ASSERT_TRUE(bench.Show("Passwords2"));
    bench.Tick();
    const pagetest::GoldenResult r = bench.MatchesGolden("passwords2");
    EXPECT_TRUE(r.ok) << r.message;
}
