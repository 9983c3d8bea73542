// The main panel over the application object: commands posted from any thread reach the panel's dispatcher,
// and a logout clears the login.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/ui/qvfpage.h"
#include "test_util.h"

namespace {

// The tests drive a real application object and panel on one thread: commands are posted through a
// free function, pumped by hand, and checked against the calls the log recorded. Each test builds
// the app before the panel, and attaches the log before the calls it wants to see.
class TestApp : public KvrApp {
public:
    TestApp() { ParseCommandLine({"ORUfw64"}); }
};

class AppServices : public testing::Test {
protected:
    void SetUp() override {
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    // Runs before dir_ is destroyed, so the process has left the temporary directory by then.
    void TearDown() override { std::filesystem::current_path(cwd_); }
    qvtest::TempDir dir_;
    std::filesystem::path cwd_;
};

}  // namespace

TEST_F(AppServices, PostedCommandsReachThePanelsDispatcher) {
    TestApp app;
    KvrPanel panel;
    qvf::CallLog log;
    panel.SetCallLog(&log);
    QVFpage localPage("LocalModePage");
    EXPECT_TRUE(PostPanelCommand(110, 1));
    EXPECT_TRUE(PostPanelCommand(-1, 55));  // refresh widget 55, then run it with value 0
    EXPECT_TRUE(PostPanelCommand(4242, 1));  // no table holds it: only a log line
    EXPECT_TRUE(panel.HasPendingMessage());
    // Counts messages, not calls: the -1 post is one message although it gives both a refresh and
    // a command.
    EXPECT_EQ(panel.PumpMessages(), 3);
    EXPECT_FALSE(panel.HasPendingMessage());
    EXPECT_EQ(panel.CurrentPage(), &localPage);
    // The -1 never reaches OnCommand as an id: its value 55 becomes the id, with value 0.
    EXPECT_EQ(log.Lines("OnCommand"), (std::vector<std::string>{"OnCommand(110, 1)", "OnCommand(55, 0)",
                                                               "OnCommand(4242, 1)"}));
    EXPECT_EQ(log.Lines("RefreshParmText"), std::vector<std::string>{"RefreshParmText(55)"});
    panel.RecordProductionEvent(38, 2);
    EXPECT_EQ(log.Lines("RecordProductionEvent"), std::vector<std::string>{"RecordProductionEvent(38, 2)"});
}

TEST_F(AppServices, LogoutClearsTheLoginAndRedraws) {
    TestApp app;
    KvrPanel panel;
    qvf::CallLog log;
    panel.SetCallLog(&log);
    QVFpage mainPage("MainPage");
    app.SetCurrentLogin({"admin", 4, false, 0});
    panel.ShowPage("MainPage");
    EXPECT_EQ(panel.AccessLevel(), 4);
    panel.Login(false);
    EXPECT_EQ(panel.AccessLevel(), 0);
    EXPECT_EQ(app.GetCurrentLogin().name, "");
    // ShowPage(null) redraws the page already shown, so the logout leaves MainPage current.
    EXPECT_EQ(panel.CurrentPage(), &mainPage);
    // Without a prefix the whole log is compared, so an extra call fails too.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"ShowPage(MainPage)", "Login(0)", "ShowPage(null)"}));
}
