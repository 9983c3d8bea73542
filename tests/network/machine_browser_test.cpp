// The machine's pages in headless Chromium: each loads without a script error and leaves a screenshot; the
// pages that fill themselves from the documents show the documents' values after their first poll. The pages of
// a test share one browser: its start costs more than a page.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "machine_fixture.h"
#include "printengine/waveform.h"
#include "test_util.h"

namespace {

using namespace webtest;
namespace fs = std::filesystem;

class MachineBrowser : public MachineFixture {
protected:
    // The page's URL with the credentials of that level, which Chromium answers the challenge with.
    std::string page(const std::string& path, int level) const {
        const std::string who = credentials(level);
        return "http://" + (who.empty() ? "" : who + "@") + "127.0.0.1:" + std::to_string(port) + path;
    }

    void plantData() {
        const std::int64_t now = std::time(nullptr);
        PrintJobRecord done = jobRecord(0, "Fall & Winter \xE9t\xE9", now - 7200);
        done.Inks[0].Color = 1;
        std::strcpy(done.Inks[0].Type, "Pigment K");
        done.Inks[0].ToPrint = 120;
        plant({done, jobRecord(1, "Second", now - 3600)});
        plantEvents({eventRecord(now - 600, 12, "Lunch")});
        JobRecord = jobRecord(2, "Night run", now - 300);
        JobRecord.EndTime = 0;
        JobRecord.Status = 0;
        printengine::PublishJobDisplay();
        fs::create_directories(dir / "Inks/WFtest");
        // The file holds the scrambled body of values 0 but the last, 37 (3.7 in the form).
        std::uint8_t values[224] = {};
        values[223] = 37;
        std::string body(224, '\0');
        HEAD_DescrambleWaveform(values, reinterpret_cast<std::uint8_t*>(body.data()));
        qvtest::writeFile(dir / "Inks/a.wf", body);
        std::string env;
        for (int k = 0; k < 96; ++k) {
            const std::uint32_t t = static_cast<std::uint32_t>(now - now % 86400 - 86400 + k * 900);
            const char rec[8] = {static_cast<char>(t), static_cast<char>(t >> 8), static_cast<char>(t >> 16),
                                 static_cast<char>(t >> 24), static_cast<char>(20 + k % 5), 45, 0, 0};
            env.append(rec, 8);
        }
        qvtest::writeFile(dir / "envlog.dat", env);
    }
};

struct Shot {
    const char* path;
    int level;
    const char* name;
};
const Shot kShots[] = {
    {"/menu.html", 0, "menu"},     {"/info.html", 0, "info"},       {"/status", 1, "status"},
    {"/eventlog", 1, "eventlog"},  {"/setup_eventlog", 3, "eventlog_settings"}, {"/heads", 1, "heads"},
    {"/inkusage", 5, "inkusage"},  {"/pjlist?time_range=0", 1, "pjlist"},  {"/wfedit", 5, "wfedit"},
    {"/jobs.html?id=0", 0, "jobs"}, {"/envgraph.html", 0, "envgraph"},
};


// Every page in one browser, each with a screenshot in the test's folder.
TEST_F(MachineBrowser, PagesLoadWithoutScriptErrors) {
    QVTEST_COST(14);
    plantData();
    const fs::path folder = dir / "screenshots";
    fs::create_directories(folder);
    std::vector<Page> pages;
    for (const Shot& c : kShots) {
        pages.push_back({page(c.path, c.level), 1500, folder / (std::string(c.name) + ".png")});
        fs::remove(pages.back().screenshot);
    }
    const std::vector<Browsed> browsed = browseAll(dir, pages);
    for (std::size_t n = 0; n < pages.size(); ++n) {
        const char* path = kShots[n].path;
        EXPECT_GT(fs::exists(pages[n].screenshot) ? fs::file_size(pages[n].screenshot) : 0, 1000u) << path;
        EXPECT_TRUE(browsed[n].console.empty()) << path << ": " << browsed[n].console.front();
    }
}

TEST_F(MachineBrowser, ScriptPagesShowTheDocumentsValues) {
    QVTEST_COST(30);
    plantData();
    struct Case {
        std::string path;
        int level;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"/status", 1, {"id=\"machine_status\">Printing<", "id=\"value_job_name\">Night run<",
                        "id=\"value_print_mode\">600x600 Bidi<"}},
        {"/jobs.html?id=0", 0, {"id=\"title\">Fall &amp; Winter \xC3\xA9t\xC3\xA9<", "id=\"value_Printed_length\">9.0 m<"}},
        {"/jobs.html?id=9", 0, {"id=\"title\">No such job<"}},
        {"/wfedit", 5, {"<option value=\"a.wf\">a.wf</option>", "id=\"wf_name\" class=\"form-control\" value=\"a.wf\"",
                        "name=\"V0\" id=\"V0\" value=\"0\"", "name=\"V223\" id=\"V223\" value=\"3.7\""}},
        {"/envgraph.html", 0, {"id=\"next\" class=\"btn btn-default\" onclick=\"go(1)\" disabled"}},
    };
    std::vector<Page> pages;
    for (const auto& c : cases) pages.push_back({page(c.path, c.level), 2500});
    const std::vector<Browsed> browsed = browseAll(dir, pages);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const Browsed& b = browsed[n];
        for (const auto& part : c.shown) EXPECT_NE(b.dom.find(part), std::string::npos) << c.path << ": " << part << "\n" << b.dom;
        EXPECT_TRUE(b.console.empty()) << c.path << ": " << b.console.front();
    }
}

}  // namespace
