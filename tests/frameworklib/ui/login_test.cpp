// The password login on the panel's keyboard.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/ui/login_dialog.h"
#include "frameworklib/ui/qvfkeyboard.h"
#include "log_capture.h"

namespace {

using namespace uitest;
using Lines = std::vector<std::string>;

// Matches by substring, so a caller passes just the telling fragment of a log or call line. An
// empty part is found in the first line, so a check for absence must not pass one.
bool anyContains(const Lines& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// 2026-03-14 12:00 local time, a Saturday.
std::time_t aSaturday() {
    // Fields count as the C library wants them: 126 is 2026 - 1900 and month 2 is March. The -1 in
    // tm_isdst lets mktime work out daylight saving, so noon stays noon in the zone of the test
    // machine.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 14;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

struct Login : DialogFixture {
    QVFapp app;
    TestPage page{"Users", panel.calls};

    void SetUp() override {
        DialogFixture::SetUp();
        // The login clock is process-wide, so TearDown puts it back with null. The fixed day makes
        // both the login time and the password of the day predictable.
        SetLoginClock(aSaturday);
        ASSERT_EQ(app.AddUser(UsersList, "anna", "tulip", "tulip", 2), 0);
        ASSERT_EQ(app.AddUser(AdminsList, "bert", "oak", "oak", 3), 0);
        ASSERT_TRUE(openPanel());
        panel.ShowPage("Users");
        // A web user at level 1 is already logged in, so a test can tell a replaced login from an
        // untouched one by name, level and webLogin.
        CurrentLogin before;
        before.name = "carl";
        before.level = 1;
        before.webLogin = true;
        app.SetCurrentLogin(before);
        // Drops the "show Users" recorded by the ShowPage above; otherwise redrawn() would be true
        // before the test does anything.
        panel.calls.Clear();
    }
    void TearDown() override {
        SetLoginClock(nullptr);
        DialogFixture::TearDown();
    }

    // Logs in through the panel with the typed text; null cancels the keyboard.
    void login(const char* typed) {
        // Login waits for the keyboard's answer, so it runs on a second thread while this one
        // finds the keyboard and types into it.
        auto done = onThread([&] { panel.Login(true); });
        auto* kb = waitFor<QVFkeyboard>();
        ASSERT_NE(kb, nullptr);
        EXPECT_EQ(kb->password, 1);
        if (typed) {
            // The cast keeps a byte above 127 from being sign-extended into a huge WPARAM.
            // Character 13 then confirms the entry, and 27 cancels it.
            for (const char* c = typed; *c; ++c) kb->PostMessage(WM_CHAR, static_cast<unsigned char>(*c));
            kb->PostMessage(WM_CHAR, 13);
        } else {
            kb->PostMessage(WM_CHAR, 27);
        }
        result(done);
    }
    bool redrawn() { return anyContains(panel.calls.Lines(), "show Users"); }
};

TEST_F(Login, PasswordsLogInOrOut) {
    std::tm day{};
    std::time_t t = aSaturday();
    localtime_r(&t, &day);
    const std::string service = ServicePasswordOfTheDay(day);
    struct Case {
        const char* typed;
        std::string name;
        int level;
        const char* logged;
    };
    const Case cases[] = {
        {"tulip", "anna", 2, "Logged as 'anna' with access level 2"},
        {"oak", "bert", 3, "Logged as 'bert' with access level 3"},  // an administrator's stored level plus 1
        {service.c_str(), kServiceUserName, 3, "Logged as 'QVserv' with access level 3"},
        {"tulips", "", 0, "Access denied, authentication failed"},
        {"", "", 0, "Access denied, authentication failed"},
    };
    // The cases share one app, so order matters: "tulips" follows a successful service login, and
    // its empty name and level 0 show that a failed attempt logs the previous user out.
    for (const Case& c : cases) {
        qvtest::LogRingCapture log;
        panel.calls.Clear();
        login(c.typed);
        CurrentLogin now = app.GetCurrentLogin();
        EXPECT_EQ(now.name, c.name) << c.typed;
        EXPECT_EQ(now.level, c.level) << c.typed;
        EXPECT_TRUE(anyContains(log.Texts(), c.logged)) << c.typed << ::testing::PrintToString(log.Texts());
        // An empty password would match any line, so a character not expected in the log stands in
        // for it.
        EXPECT_FALSE(anyContains(log.Texts(), c.typed[0] ? c.typed : "\x01")) << "the password reached the log";
        EXPECT_TRUE(redrawn()) << c.typed;
        if (c.level) {
            EXPECT_FALSE(now.webLogin);
            EXPECT_EQ(now.loginTime, static_cast<std::int32_t>(aSaturday()));
        }
    }
}

TEST_F(Login, CancellingKeepsTheUserAndDoesNotRedraw) {
    login(nullptr);
    CurrentLogin now = app.GetCurrentLogin();
    EXPECT_EQ(now.name, "carl");
    EXPECT_EQ(now.level, 1);
    EXPECT_TRUE(now.webLogin);
    EXPECT_FALSE(redrawn());
}

TEST_F(Login, LoggingOutFromAnotherThreadRedrawsThePage) {
    // join() returns after Login(false) has finished, so the recorded calls can be read without
    // waiting.
    std::thread([&] { panel.Login(false); }).join();
    CurrentLogin now = app.GetCurrentLogin();
    EXPECT_EQ(now.name, "");
    EXPECT_EQ(now.level, 0);
    EXPECT_TRUE(redrawn());
}

TEST(ServicePassword, ChangesEveryDayAndHasNineToElevenCharacters) {
    std::set<std::string> seen;
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    std::time_t day = std::mktime(&t);
    // Starting at noon, a daylight saving change moves a 24-hour step only to 11:00 or 13:00,
    // which is still the next date. The 366 steps run from 1 January 2025 to 1 January 2026, so
    // the last password must differ from the first although day and month are the same.
    for (int i = 0; i < 366; ++i, day += 24 * 3600) {
        std::tm local{};
        localtime_r(&day, &local);
        std::string password = ServicePasswordOfTheDay(local);
        EXPECT_GE(password.size(), 9u) << password;
        EXPECT_LE(password.size(), 11u) << password;
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), 366u);
}

}  // namespace
