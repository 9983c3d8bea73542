// The framework's pages that run scripts, in headless Chromium: the live debug log and the parameter editor.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "frameworklib/core/log/event_logger.h"
#include "web_fixture.h"

namespace {

using namespace webtest;

// Logs a line when the page polls the debug log for the second time, then lets the real document answer.
class SecondPollLogger : public QVFhttpresource {
public:
    std::atomic<int> polls{0};
    SecondPollLogger() { Register("/json/logs/debug*", kHttpAnonymous, 0); }
    int Serve(HttpRequest&) override {
        if (++polls == 2) EventLogger::Instance().Printf(0, "logged between polls");
        return kHttpNotHandled;
    }
};

using BrowserPages = WebFixture;

TEST_F(BrowserPages, LiveLogShowsNewEntriesWithinTwoPolls) {
    EventLogger::Instance().Printf(0, "logged before the page");
    SecondPollLogger spy;
    const Browsed b = browse(dir, url("/log.html"), 2500);
    EXPECT_GE(spy.polls.load(), 2);
    EXPECT_NE(b.dom.find("<td>logged before the page</td>"), std::string::npos) << b.dom;
    EXPECT_NE(b.dom.find("<td>logged between polls</td>"), std::string::npos);
    EXPECT_TRUE(b.console.empty()) << b.console.front();
}

TEST_F(BrowserPages, ParameterEditorListsTheParameters) {
    const Browsed b = browse(dir, url("/parameters"), 2000);
    EXPECT_NE(b.dom.find("<td>Web.Speed</td><td><input class=\"value\"></td><td>10 ... 100</td><td>50</td>"),
              std::string::npos)
        << b.dom;
    EXPECT_NE(b.dom.find("<td>Web.Label</td>"), std::string::npos);
    EXPECT_NE(b.dom.find("href=\"Backup-Pelor.qvfbk\""), std::string::npos);
    EXPECT_TRUE(b.console.empty()) << b.console.front();
}

}  // namespace
