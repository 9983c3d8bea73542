// The access-control page: the machine-side login, accounts by level and the authentication switches.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "web_fixture.h"

namespace {

using namespace webtest;

class AccessPage : public WebFixture {
protected:
    // The base class comes first, since it prepares the app that is used here. The login at level
    // 2 gives the tests a known machine-side state that they can see kept or replaced.
    void SetUp() override {
        WebFixture::SetUp();
        CurrentLogin before;
        before.name = "operator";
        before.level = 2;
        app.SetCurrentLogin(before);
    }
    // Gives the level of the account that was logged in, which the tests compare with the level it
    // was created with.
    int login(const std::string& name, const std::string& password) {
        std::string n = name;
        return app.CheckLogin(n, password, true);
    }
};

TEST_F(AccessPage, ActionsByTheRequestersLevel) {
    struct Case {
        std::string name;
        std::string path;
        int level;
        int status;
        std::string machine;  // "name/level" of the machine-side login afterwards
    };
    // The rows build on each other: the machine column is what remains after all requests so far.
    // The refused request for level 4 therefore still shows the logout of the first row, and
    // levels outside the range leave Developer/5 in place although the page answers 200.
    const std::vector<Case> cases = {
        {"level 0 logs the machine out", "/access_authenticate?level=0", 1, 200, "/0"},
        {"level 3 asking 4", "/access_authenticate?level=4", 3, 401, "/0"},
        {"level 3 as 3", "/access_authenticate?level=3", 3, 200, "Admin/3"},
        {"level 5 as 5", "/access_authenticate?level=5", 5, 200, "Developer/5"},
        {"level -1", "/access_authenticate?level=-1", 5, 200, "Developer/5"},
        {"level 6", "/access_authenticate?level=6", 5, 200, "Developer/5"},
        {"level 99", "/access_authenticate?level=99", 5, 200, "Developer/5"},
        {"without credentials", "/access", 0, 401, "Developer/5"},
    };
    for (const auto& c : cases) {
        Reply r = curl(c.path, c.level);
        EXPECT_EQ(r.status, c.status) << c.name;
        // A browser asks for a name and password only when the 401 carries this challenge.
        if (c.status == 401) { EXPECT_NE(r.headers.find("WWW-Authenticate: Basic"), std::string::npos) << c.name; }
        const CurrentLogin now = app.GetCurrentLogin();
        EXPECT_EQ(now.name + "/" + std::to_string(now.level), c.machine) << c.name;
        if (c.status == 200 && c.machine != "/0") { EXPECT_TRUE(now.webLogin) << c.name; }
    }
}

TEST_F(AccessPage, CreateAndRemoveAccounts) {
    struct Case {
        std::string name;
        std::string path;
        int level;
        int status;
        bool alert;
    };
    // Order counts here too, as the second row needs the account made by the first. A name or
    // level that is refused still answers 200, so the status alone does not tell whether an
    // account was made; the checks after the loop do.
    const std::vector<Case> cases = {
        {"new power user", "/access_create_user?user=newbie&level=2", 2, 200, false},
        {"again", "/access_create_user?user=newbie&level=2", 2, 200, true},
        {"above one's level", "/access_create_user?user=boss&level=3", 2, 401, false},
        {"administrators are not users", "/access_create_user?user=boss&level=4", 5, 200, false},
        {"level 0", "/access_create_user?user=zero&level=0", 5, 200, false},
        {"quote in the name", "/access_create_user?user=a%27b&level=1", 5, 200, false},
        {"angle bracket", "/access_create_user?user=%3Cb%3E&level=1", 5, 200, false},
        {"name in quotes", "/access_create_user?user=%22Jo+Doe%22&level=1", 5, 200, false},
    };
    for (const auto& c : cases) {
        Reply r = curl(c.path, c.level);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.has("<script>alert('User already exist!');</script>"), c.alert) << c.name;
    }
    // A new account has its own name as password. The second login also shows that the enclosing
    // quotes were removed and the plus sign became a space.
    EXPECT_EQ(login("newbie", "newbie"), 2);
    EXPECT_EQ(login("Jo Doe", "Jo Doe"), 1);
    for (const char* refused : {"boss", "zero", "a'b", "<b>"}) EXPECT_FALSE(app.UserExists(refused)) << refused;

    // Removing: only accounts up to one's own level.
    EXPECT_EQ(curl("/access_remove_user?user=qv4", 1).status, 401);
    EXPECT_TRUE(app.UserExists("qv4"));
    EXPECT_EQ(curl("/access_remove_user?user=%22newbie%22", 2).status, 200);
    EXPECT_FALSE(app.UserExists("newbie"));
    EXPECT_EQ(curl("/access_remove_user?user=qv4", 5).status, 200);
    EXPECT_FALSE(app.UserExists("qv4"));
}

TEST_F(AccessPage, PanelsAndButtonsByLevel) {
    // The markup characters show whether the page escapes names, and level 1 makes the account
    // visible to all five levels of the loop.
    ASSERT_EQ(app.AddUser(UsersList, "x<y>", "p", "p", 1), 0);
    for (int level = 1; level <= 5; ++level) {
        Reply r = curl("/access", level);
        ASSERT_EQ(r.status, 200) << level;
        // The page has one such heading for each level up to the requester's own, so level 3 sees
        // three.
        EXPECT_EQ(count(r.body, "glyphicon-user\"></span>&nbsp;"), level) << level;
        EXPECT_EQ(r.has("&nbsp;Developer</div>"), level == 5);
        EXPECT_TRUE(r.has("&nbsp;User</div>"));
        // The button is present at all levels; below level 4 it only changes to disabled.
        const std::string qvButton = "value=\"Authenticate as QV-Administrator\" "
                                     "onclick=\"window.location.href='access_authenticate?level=4';\" ";
        EXPECT_TRUE(r.has(qvButton + (level >= 4 ? "></td>" : "disabled></td>"))) << level;
        // The credentials have the form name:password, so the part before the colon is the name
        // that the page has to show.
        EXPECT_TRUE(r.has(" - Logged as: " + credentials(level).substr(0, credentials(level).find(':')) + " (" +
                          HttpLevelName(level) + ")"));
        EXPECT_TRUE(r.has("RemoveUser('x&lt;y&gt;')\"></span>&nbsp;x&lt;y&gt;</td>")) << level;
        EXPECT_FALSE(r.has("x<y>"));
        // The browser's login changes with each turn, but the machine-side login set in SetUp()
        // stays the same.
        EXPECT_TRUE(r.has("<strong>operator (PowerUser)</strong>"));
    }
}

TEST_F(AccessPage, AuthenticationSwitchesNeedLevelFour) {
    EXPECT_EQ(curl("/access_toggle_html_auth", 3).status, 401);
    EXPECT_EQ(httpSwitch, 0);
    Reply on = curl("/access_toggle_html_auth", 4);
    EXPECT_EQ(httpSwitch, 1);
    EXPECT_TRUE(on.has("<input type='checkbox' checked name='QVF.DisableHTMLAuthentication'"));
    // The two spaces stand where the word checked would be, so this box is still off.
    EXPECT_TRUE(on.has("<input type='checkbox'  name='QVF.DisableXMLAuthentication'"));
    curl("/access_toggle_xml_auth", 4);
    EXPECT_EQ(xmlSwitch, 1);
    // A second request switches back, from 1 to 0, so each request toggles and does not set.
    curl("/access_toggle_html_auth", 5);
    EXPECT_EQ(httpSwitch, 0);
}

}  // namespace
