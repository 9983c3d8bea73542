// The framework's pages that run scripts, in headless Chromium: the live debug log and the parameter editor.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// The parameter editor in a 1280 x 800 window with the machine's widest rows (a long name, a long list of options):
// the table wraps them inside its cells and no column falls off the window's right edge.
class WideParameterRows : public WebFixture {
protected:
    static constexpr const char* kOptions[] = {
        "<Unused>", "<Black>", "<Grey>", "<Red>", "<Orange>", "<Golden Yellow>", "<Yellow>", "<Green>", "<Cyan>",
        "<Blue>", "<Violet>", "<Magenta>", "<White>", "<Transparent>", "<Light Grey>", "<Light Red>",
        "<Light Orange>", "<Light Yellow>", "<Light Green>", "<Light Cyan>", "<Light Blue>", "<Light Violet>",
        "<Light Magenta>", "<Rhodamine>", "<Flavine>", nullptr};
    std::uint8_t colour = 0;
    std::unique_ptr<QVFparm> colourParm;
    void SetUp() override {
        loadParameters = false;
        WebFixture::SetUp();
        colourParm = std::make_unique<QVFparm>("InkSet.Color8.ColorIndexOfTheEighthColourChannel", 0, 0, 24, &colour,
                                               12, kOptions, "%.0lf");
        Load();
    }
};

TEST_F(WideParameterRows, TableFitsA1280By800Window) {
    // The picture stays beside the test's binary, as the other pages' do.
    const std::filesystem::path folder = QV_BINARY_DIR "/tests/network/screenshots";
    std::filesystem::create_directories(folder);
    const Browsed b =
        browseAll(dir, {{url("/parameters"), 2000, folder / "parameters_1280x800.png", "1280x800"}}).front();
    ASSERT_NE(b.dom.find("Light Magenta"), std::string::npos) << b.dom;
    EXPECT_EQ(b.windowWidth, 1280);
    EXPECT_LE(b.scrollWidth, b.windowWidth);
    EXPECT_TRUE(b.console.empty()) << b.console.front();
}

}  // namespace
