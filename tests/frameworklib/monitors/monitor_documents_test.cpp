// The monitors' web twins against the running automation loop: the HTML tables' cell ids and the JSON
// documents' pairs agree, and every document is JSON that python3 reads, whatever the names hold.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "automation/control/qvfphase.h"
#include "automation/control/qvfpid.h"
#include "frameworklib/monitors/qvfautomonitor.h"
#include "frameworklib/monitors/qvfphasemonitor.h"
#include "frameworklib/monitors/qvfpidmonitor.h"
#include "hud_fixture.h"
#include "recording_app.h"

namespace {

using hudtest::VirtualDriver;

// What the helper script printed about one document. The pairs stay in document order, which the
// tests use to look at the last one, and a repeated id stays in the list instead of being merged
// away.
struct Parsed {
    bool ok = false;
    std::string keys;
    std::vector<std::pair<std::string, std::string>> pairs;
    // The first pair with the id wins. A missing id yields a marker text rather than an empty
    // string, because an empty value is legitimate for the closing pair, and the marker names the
    // id in the failure message.
    std::string value(const std::string& id) const {
        for (const auto& p : pairs)
            if (p.first == id) return p.second;
        return "<missing " + id + ">";
    }
};

// The document as python3's json module reads it.
Parsed parse(const MonitorDocument& document, const std::filesystem::path& folder) {
    const auto file = folder / "document.json";
    qvtest::writeFile(file, document.text);
    // The document goes through a file, so the quotes and backslashes in it never meet the shell.
    // The error stream is joined to the output so that a failure shows why the text was refused.
    qvtest::CommandResult r = qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/hud_json.py " + file.string() + " 2>&1");
    Parsed parsed;
    parsed.ok = r.exitCode == 0;
    // The first line of output holds the keys, each later one an id, a tab and the value.
    // Splitting at the first tab leaves further tabs in the value; a line without a tab is
    // skipped.
    std::istringstream in(r.output);
    std::getline(in, parsed.keys);
    for (std::string line; std::getline(in, line);) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) parsed.pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    // Non-fatal, since a function that returns a value cannot use the ASSERT macros. The caller
    // goes on with whatever pairs were read.
    if (!parsed.ok) ADD_FAILURE() << r.output << "\n" << document.text;
    return parsed;
}

// Collects the distinct ids of the form l and digits in single quotes. Cells that shared an id
// would count once, so comparing the set's size with the expected number of cells also finds
// duplicates.
std::set<std::string> cellIds(const std::string& html) {
    std::set<std::string> ids;
    std::regex id("id='(l[0-9]+)'");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), id); it != std::sregex_iterator(); ++it)
        ids.insert((*it)[1]);
    return ids;
}

class MonitorDocuments : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::current_path(dir_.path());
        FieldBus::DeleteNodes();
        FieldBus::ClearError();
        automation_.startDelayMs = 0;
        automation_.periodSelector = 2;
    }
    // The loop is stopped before the nodes it works on are deleted, and the working directory is
    // restored while the members still exist.
    void TearDown() override {
        automation_.StopLoop();
        FieldBus::DeleteNodes();
        std::filesystem::current_path(previous_);
    }
    // Waits at most 400 times 5 ms, about 2 s, for five cycles. Running out of time is not
    // reported here, and a failed ASSERT leaves only this helper, not the test that called it.
    void startLoop() {
        ASSERT_TRUE(automation_.StartLoop());
        for (int i = 0; i < 400 && automation_.Cycles() < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    qvtest::TempDir dir_;
    // Read while the fixture is constructed, so before SetUp changes the working directory.
    std::filesystem::path previous_ = std::filesystem::current_path();
    RecordingApp app_;
    QVFauto automation_;
};

TEST_F(MonitorDocuments, AutomationTableAndDocumentShareTheirIdsAndParse) {
    struct Case {
        int pids;
        std::string totalSdo;  // the id of "Total SDO:" in the table and the document
    };
    // Two PIDs move the row by four: one row for each PID and two more for having that section at
    // all.
    for (Case c : {Case{0, "l8"}, Case{2, "l12"}}) {
        SCOPED_TRACE(c.pids);
        std::vector<std::unique_ptr<QVFpid>> pids;
        for (int i = 0; i < c.pids; ++i) {
            // The quotes in the name have to be escaped in the JSON document, or parse() reports a
            // failure.
            pids.push_back(std::make_unique<QVFpid>(("Tension \"" + std::to_string(i) + "\"").c_str()));
            pids.back()->Kp = 1.5;
        }
        FieldBus::DeleteNodes();
        VirtualDriver infeed("Infeed"), dryer("Dryer <\"A\">");
        automation_.AddDevice(&infeed);
        automation_.AddDevice(&dryer);
        startLoop();

        MonitorDocument html;
        QVFautoMonitor::WriteHtml(html);
        EXPECT_NE(html.text.find("<td style='width:150px;'>Total SDO:</td><td style='width:90px;' id='" + c.totalSdo + "'>"),
                  std::string::npos)
            << html.text;
        // Names are text in the table, never markup.
        EXPECT_NE(html.text.find("Dryer &lt;&quot;A&quot;&gt;:"), std::string::npos);
        EXPECT_EQ(html.text.find("<\"A\">"), std::string::npos);

        MonitorDocument json;
        QVFautoMonitor::WriteJson(json);
        EXPECT_EQ(json.contentType, "application/json");
        Parsed doc = parse(json, dir_.path());
        EXPECT_EQ(doc.keys, "pair");
        std::set<std::string> jsonIds;
        for (const auto& p : doc.pairs) jsonIds.insert(p.first);
        // Every value cell of the table gets its value; the document's last pair is the empty one after them.
        std::set<std::string> tableIds = cellIds(html.text);
        // Checked in one direction only, as the document may hold ids without a cell, such as its
        // closing pair.
        for (const std::string& id : tableIds) EXPECT_TRUE(jsonIds.count(id)) << id;
        EXPECT_NE(doc.value(c.totalSdo).find(" / "), std::string::npos);
        ASSERT_FALSE(doc.pairs.empty());
        EXPECT_EQ(doc.pairs.back().second, "");
        const int nodes = 2;
        // Without PIDs this is 6 + 4 + 2 = 12, with two it is 10 + 4 + 2 = 16: in both cases four
        // after the Total SDO row.
        const int last = (c.pids ? 8 + c.pids : 6) + 4 + nodes;
        EXPECT_EQ(doc.pairs.back().first, "l" + std::to_string(last));
        if (c.pids) {
            EXPECT_NE(html.text.find("id='l801' style='width:150px;' colspan=2>Kp=1.500"), std::string::npos);
            EXPECT_NE(doc.value("l801").find("Err:"), std::string::npos);
            EXPECT_NE(doc.value("l902").find("Prop:"), std::string::npos);
        }
        // Has to happen inside the case: the drivers and PIDs are locals of this round and are
        // destroyed at its end, when the loop must no longer use them.
        automation_.StopLoop();
        // Stopping the loop unloaded the drivers; the next case registers its own.
    }
}

TEST_F(MonitorDocuments, StoppedLoopPidIndexAndQuotedNamesInTheDocuments) {
    QVFpid a("Speed"), b("Nip \\ roll"), c("Web");
    a.SetSetpoint(12.5);

    // Before the loop runs: no automation document at all, the PID document only its type.
    MonitorDocument autoDoc, pidDoc;
    QVFautoMonitor::WriteJson(autoDoc);
    QVFpidMonitor::WriteJson(pidDoc, 0);
    EXPECT_EQ(autoDoc.contentType, "");
    EXPECT_EQ(autoDoc.text, "");
    EXPECT_EQ(pidDoc.contentType, "application/json");
    EXPECT_EQ(pidDoc.text, "");

    startLoop();
    struct Case {
        int index;
        std::size_t pairs;
    };
    // Three PIDs exist, so 0 to 2 are valid. An index just past them, far past them or negative
    // gives a document without pairs, which still has to parse as JSON.
    for (Case k : {Case{0, 11}, Case{2, 11}, Case{3, 0}, Case{99, 0}, Case{-1, 0}}) {
        MonitorDocument doc;
        QVFpidMonitor::WriteJson(doc, k.index);
        Parsed parsed = parse(doc, dir_.path());
        EXPECT_EQ(parsed.pairs.size(), k.pairs) << k.index;
        // The number is padded to nine characters with three decimals, so the leading blanks are
        // part of the value.
        if (k.index == 0) { EXPECT_EQ(parsed.value("l0"), "   12.500"); }
        if (k.pairs) { EXPECT_EQ(parsed.pairs.back().first, "l10"); }
    }
    MonitorDocument table;
    QVFpidMonitor::WriteHtml(table, 99);
    // The table has its eleven cells, l0 to l10, even for an index without a PID.
    EXPECT_EQ(cellIds(table.text).size(), 11u);
    EXPECT_NE(table.text.find("<td style='width:150px;'>IN %:</td>"), std::string::npos);
}

TEST_F(MonitorDocuments, PhaseDocumentsAndTheLogSwitch) {
    QVFphase wiper("Wiper", "Idle", "Wait \"go\"", "Back\\slash", nullptr);
    QVFphase washer("Washer <1>", "Down", "Up", nullptr);
    wiper.Set(1);
    washer.Set(1);
    // Taken from the table instead of assumed to be two, so phases registered elsewhere in the
    // process do not upset the test.
    const int count = QVFphase::TableCount();
    ASSERT_GE(count, 2);

    // Written whether the loop runs or not.
    MonitorDocument doc;
    QVFphaseMonitor::WriteJson(doc);
    Parsed parsed = parse(doc, dir_.path());
    ASSERT_EQ(parsed.pairs.size(), static_cast<std::size_t>(count) + 1);
    std::map<std::string, std::string> values(parsed.pairs.begin(), parsed.pairs.end());
    EXPECT_EQ(parsed.pairs.back(), (std::pair<std::string, std::string>{"l" + std::to_string(count), ""}));
    // Looked up by value, so the test needs no assumption about where the two phases stand in the
    // table. Both were set to state 1, the second state name given to their constructors.
    bool sawQuoted = false, sawWasher = false;
    for (const auto& p : parsed.pairs) {
        sawQuoted = sawQuoted || p.second == "Wait \"go\"";
        sawWasher = sawWasher || p.second == "Up";
    }
    EXPECT_TRUE(sawQuoted);
    EXPECT_TRUE(sawWasher);

    MonitorDocument html;
    QVFphaseMonitor::WriteHtml(html);
    EXPECT_NE(html.text.find("Washer &lt;1&gt;:"), std::string::npos);
    EXPECT_EQ(cellIds(html.text).size(), static_cast<std::size_t>(count));
    EXPECT_NE(html.text.find("location.replace(\"phase_monitor?toggle_log=0\")"), std::string::npos);

    // Snapshot of all log flags in table order. Comparing whole snapshots also shows a switch that
    // hit the wrong phase.
    auto flags = [] {
        std::vector<bool> f;
        QVFphase::ForEach([&](QVFphase& p) { f.push_back(p.LogFlag()); });
        return f;
    };
    const std::vector<bool> before = flags();
    // One below the first index, the first one past the end and one further out: none may change a
    // flag.
    for (int index : {-1, count, count + 5}) {
        QVFphaseMonitor::ToggleLog(index);
        EXPECT_EQ(flags(), before) << index;
    }
    // The highest valid index, next to the rejected count above; exactly this one flag flips.
    QVFphaseMonitor::ToggleLog(count - 1);
    std::vector<bool> after = before;
    after[static_cast<std::size_t>(count - 1)] = !after[static_cast<std::size_t>(count - 1)];
    EXPECT_EQ(flags(), after);
    MonitorDocument again;
    QVFphaseMonitor::WriteHtml(again);
    EXPECT_NE(again.text.find("class='on'"), std::string::npos);
}

}  // namespace
