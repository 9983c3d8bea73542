// The ink set page: channel rows and their swatches, the dual CMYK and nozzle activation rows, the waveform
// install from the removable drive (through the fake write filter), the reload and downloads an ink change
// starts, and the counters written when the page is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/data/head_records.h"
#include "app/data/ink_table.h"
#include "app/kvr_app.h"
#include "app/parameters/value_holder_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/write_filter.h"
#include "frameworklib/ui/qvfmsgbox.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfpopup.h"
#include "heads_on_simulator.h"
#include "info_pages_test.h"
#include "machine/plotter.h"
#include "netns.h"
#include "page_bench.h"
#include "pages/ink_set_page.h"
#include "platform/drives/drive_map.h"
#include "test_util.h"
#include "writefilterlib/fake_filter.h"

namespace fs = std::filesystem;

namespace {

using pagetest::PageBench;

// Looked up anew on each call, so lambdas that run on another thread need no capture. The cast is
// unchecked and rests on the name belonging to this page class.
UI_PAGE_InkSet& page() { return *static_cast<UI_PAGE_InkSet*>(QVFpage::Find("InkSet")); }

// The spaces on both sides keep the search from matching a longer value or a key that merely ends
// in "vis".
bool visible(const PageBench& bench, int id) { return bench.Dump(id).find(" vis=1 ") != std::string::npos; }

void setParm(const std::string& key, double value) {
    QVFparm* p = QVFparm::Find(key.c_str());
    // A failed ASSERT leaves just this helper, so the test itself carries on with the parameter
    // unset.
    ASSERT_NE(p, nullptr) << key;
    p->SetValue(value, false);
}

// Channel n + 1 holds the ink (a waveform of the bench's "Inks" folder, or "Not set") in the colour.
void setChannel(int n, const char* ink, int colour) {
    // Parameter names count channels from 1 while n counts from 0: channel 0 is "InkSet.Color1".
    QVFparm* p = QVFparm::Find(fmt::format("InkSet.Color{}.InkWaveform", n + 1).c_str());
    ASSERT_NE(p, nullptr);
    p->SetText(ink, false);
    setParm(fmt::format("InkSet.Color{}.ColorIndex", n + 1), colour);
}

// Four channels of the waveform "Alpha", the third one not set.
void fourChannels(PageBench& bench) {
    // The third channel has a colour but no ink, so a test can tell "not in use" apart from "no
    // colour". The parameters alone are set here; what is derived from them follows with
    // ReloadInks.
    fs::create_directories(bench.Folder() / "Inks");
    qvtest::writeFile(bench.Folder() / "Inks" / "Alpha.wf", std::string(224, 'a'));
    setParm("HeadsLayout.NumberOfColors", 4);
    setChannel(0, "Alpha", 1);
    setChannel(1, "Alpha", 9);
    setChannel(2, "Not set", 11);
    setChannel(3, "Alpha", 24);
}

// D: as a folder of the bench that a test makes or leaves out; the fake write filter in use.
class Drive {
public:
    explicit Drive(const fs::path& folder) : root_(folder / "drive_D") {
        qv::platform::setDriveRoot('D', root_.string());
        filter = std::make_shared<qv::writefilter::fake::FakeState>();
        // Selected before the init, so that the filter starts on the fake one; the destructor
        // undoes the steps in reverse and exits before deselecting it.
        qv::writefilter::fake::select(filter);
        WriteFilterInit();
    }
    ~Drive() {
        WriteFilterExit();
        qv::writefilter::fake::select(nullptr);
        qv::platform::setDriveRoot('D', "");
    }
    fs::path Waveforms() const {
        // Asking for the path also creates it, so the first call is the moment the drive appears.
        fs::create_directories(root_ / "Waveforms");
        return root_ / "Waveforms";
    }
    void Remove() const { fs::remove_all(root_); }
    std::shared_ptr<qv::writefilter::fake::FakeState> filter;

private:
    fs::path root_;
};

// The lines of the message box on top once its first line is first; the box keeps its lines apart.
std::string boxLines(PageBench& bench, const std::string& first) {
    // Filled by the last poll, so after a wait that ran out it holds the box seen then, which
    // makes the caller's comparison fail with a useful text.
    std::string text;
    bench.Until([&] {
        HWND top = QVFwnd::Host().TopWindowHandle();
        auto* box = top ? dynamic_cast<QVFmsgbox*>(CWnd::FromHandle(top)) : nullptr;
        if (!box || !box->running) return false;
        text.clear();
        // The message keeps its lines apart with single nulls and ends with two in a row.
        // "Installing waveform", null, "W05.wf", null, null thus becomes "Installing
        // waveform|W05.wf". Looking at two characters at a time needs the i + 1 bound.
        for (std::size_t i = 0; i + 1 < std::size(box->message) && (box->message[i] || box->message[i + 1]); ++i)
            text += box->message[i] ? static_cast<char>(box->message[i] < 128 ? box->message[i] : '?') : '|';
        return text.rfind(first, 0) == 0;
    });
    return text;
}

// The rows of the popup on top, once it runs; -1 when none opens.
int popupRows(PageBench& bench) {
    QVFpopup* popup = nullptr;
    bench.Until([&] {
        HWND top = QVFwnd::Host().TopWindowHandle();
        popup = top ? dynamic_cast<QVFpopup*>(CWnd::FromHandle(top)) : nullptr;
        return popup && popup->running;
    });
    return popup ? static_cast<int>(popup->items.size()) : -1;
}

// Runs the install on another thread: the popup's row, then the yes/no box's answer (1 Yes, 0 No).
void install(PageBench& bench, int row, int answer, const std::string& name) {
    // The command returns only after its popup and box are answered, so it runs aside while this
    // thread touches the row and presses the button. Waiting for its result at the end makes the
    // files and the trace ready for the caller to check.
    auto done = bench.Aside([] { return page().OnCommand(161, false); });
    ASSERT_TRUE(infotest::ChoosePopupRow(bench, row));
    EXPECT_EQ(boxLines(bench, "Installing waveform"), "Installing waveform|" + name);
    ASSERT_TRUE(bench.AnswerBox(answer));
    EXPECT_TRUE(bench.Result(done));
}

// The committed waveforms (other files may be committed meanwhile).
std::vector<std::string> waveformCommits(const qv::writefilter::fake::FakeState& filter) {
    std::vector<std::string> out;
    for (const std::string& c : filter.commits())
        if (c.ends_with(".wf")) out.push_back(c);
    return out;
}

// Puts heads at positions of the global list for one test. All positions share this object's
// single record, so the destructor has to clear them before the record goes, or the list would
// keep pointers to a dead object.
struct Heads {
    HeadRecord record{};
    Heads() { record.serial = 12345; }
    ~Heads() { InstalledHeadList.ClearPositions(); }
    void Place(int c, int r) {
        std::lock_guard lock(InstalledHeadList.mutex);
        InstalledHeadList.atPosition[c][r] = &record;
    }
};

}  // namespace

// Widgets that do not apply are expected to be absent, not hidden, so the checks ask for null
// pointers. Each case sets the user level and the channels, reloads the inks and shows the page
// again, which therefore has to rebuild its rows from the case before.
TEST(InkSet, ChannelRowsSwatchesDualModeAndNozzleFields) {
    PageBench bench({.model = "12"});
    fs::create_directories(bench.Folder() / "Inks");
    qvtest::writeFile(bench.Folder() / "Inks" / "Alpha.wf", std::string(224, 'a'));
    struct Case {
        const char* what;
        int colours, level;
        std::vector<std::pair<const char*, int>> channels;  // ink, colour index
        // Channel indexes from 0 that must show a swatch. In the first case channel 1 has no ink
        // and channel 2 has colour 0, which leaves 0 and 3.
        std::vector<int> swatches;
        bool dual, nozzle;
    };
    // Black, cyan, magenta and yellow twice, each pair with one ink.
    const std::vector<std::pair<const char*, int>> dual = {{"Alpha", 1}, {"Alpha", 8}, {"Alpha", 11}, {"Alpha", 6},
                                                           {"Alpha", 1}, {"Alpha", 8}, {"Alpha", 11}, {"Alpha", 6}};
    const Case cases[] = {
        {"not set and colour 0 show no swatch", 4, 0, {{"Alpha", 1}, {"Not set", 9}, {"Alpha", 0}, {"Alpha", 24}},
         {0, 3}, false, false},
        {"administrator: nozzle activation", 4, 3, {{"Alpha", 1}, {"Alpha", 9}, {"Alpha", 11}, {"Alpha", 24}},
         {0, 1, 2, 3}, false, true},
        {"eight channels of two CMYK sets", 8, 2, dual, {0, 1, 2, 3, 4, 5, 6, 7}, true, false},
    };
    for (const Case& c : cases) {
        bench.SetLevel(c.level);
        setParm("HeadsLayout.NumberOfColors", c.colours);
        for (std::size_t n = 0; n < c.channels.size(); ++n)
            setChannel(static_cast<int>(n), c.channels[n].first, c.channels[n].second);
        bench.App().ReloadInks(false);
        ASSERT_TRUE(bench.Show("InkSet")) << c.what;
        // Goes through all eight possible channels, so surplus rows are noticed as well. With four
        // colours the ink widgets 239 to 242 must exist and 243 to 246 must not; the colours start
        // at 247 and the disable switches at 255 in the same way.
        for (int n = 0; n < 8; ++n) {
            const bool row = n < c.colours;
            EXPECT_EQ(bench.Widget(1623 + n) != nullptr, row) << c.what << " " << n;
            EXPECT_EQ(bench.Widget(239 + n) != nullptr, row) << c.what << " " << n;
            EXPECT_EQ(bench.Widget(247 + n) != nullptr, row) << c.what << " " << n;
            EXPECT_EQ(bench.Widget(255 + n) != nullptr, row) << c.what << " " << n;
            const bool swatch = std::find(c.swatches.begin(), c.swatches.end(), n) != c.swatches.end();
            EXPECT_EQ(bench.Widget(119 + n) != nullptr, swatch) << c.what << " " << n;
        }
        EXPECT_EQ(bench.Widget(263) != nullptr, c.dual) << c.what;
        EXPECT_EQ(bench.Widget(1632) != nullptr, c.dual) << c.what;
        for (int id : {1633, 303, 304, 305, 306}) EXPECT_EQ(bench.Widget(id) != nullptr, c.nozzle) << c.what << id;
        if (!c.swatches.empty()) {
            EXPECT_NE(bench.Dump(119 + c.swatches.front()).find("icon=Icon_InkDrop#"), std::string::npos)
                << bench.Dump(119 + c.swatches.front());
        }
    }
    EXPECT_NE(bench.Dump(238).find(" on=1 "), std::string::npos) << "the menu entry is lit";
}

TEST(InkSet, InstallsAWaveformFromTheDrive) {
    PageBench bench({.model = "12"});
    // Declared after the bench because its root lies in the bench's folder; it is also torn down
    // first, while that folder is still there.
    Drive drive(bench.Folder());
    bench.App().SetCallLog(&bench.Trace());
    ASSERT_TRUE(bench.Show("InkSet"));
    // The page looks at the drive on a tick, so every change to the folder below is followed by
    // one before the button is checked.
    bench.Tick();
    EXPECT_FALSE(visible(bench, 161)) << "no D:";

    const fs::path folder = drive.Waveforms();
    bench.Tick();
    EXPECT_FALSE(visible(bench, 161)) << "no waveform";
    // The directory has the right extension and the text file the wrong one, so each filter is
    // tried by itself.
    fs::create_directories(folder / "folder.wf");
    qvtest::writeFile(folder / "notes.txt", "x");
    bench.Tick();
    EXPECT_FALSE(visible(bench, 161)) << "a folder is no waveform";

    // Every file differs: byte b of file i is b * 7 + i, so W05 begins with 5, 12, 19. A copy of
    // the wrong file would not compare equal. The padded numbers keep the name order the same as
    // the row order.
    for (int i = 0; i < 40; ++i) {
        std::string body(224, '\0');
        for (int b = 0; b < 224; ++b) body[b] = static_cast<char>((b * 7 + i) & 0xff);
        qvtest::writeFile(folder / fmt::format("W{:02}.wf", i), body);
    }
    bench.Tick();
    EXPECT_TRUE(visible(bench, 161));
    // The page's list keeps all forty, although the popup has room for fewer.
    EXPECT_EQ(page().Waveforms().size(), 40u);

    // The popup offers the first 32; row 5 is "W05".
    auto done = bench.Aside([] { return page().OnCommand(161, false); });
    EXPECT_EQ(popupRows(bench), 32);
    ASSERT_TRUE(infotest::ChoosePopupRow(bench, 5));
    EXPECT_EQ(boxLines(bench, "Installing waveform"), "Installing waveform|W05.wf");
    ASSERT_TRUE(bench.AnswerBox(1));
    EXPECT_TRUE(bench.Result(done));
    EXPECT_EQ(qvtest::readFile(bench.Folder() / "Inks" / "W05.wf"), qvtest::readFile(folder / "W05.wf"));
    const std::vector<std::string> commits = waveformCommits(*drive.filter);
    // The copy must be committed through the write filter exactly once, under a Windows path
    // ending in the ink folder and the file name.
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(commits[0].ends_with("\\Inks\\W05.wf")) << commits[0];
    // One reload, called with false, follows the install; the new waveform could not be offered
    // without it.
    EXPECT_EQ(bench.Trace().Lines("ReloadInks"), (std::vector<std::string>{"ReloadInks(0)"}));
    // The reloaded ink list offers the new waveform.
    const std::vector<std::string> inks = bench.App().Inks().List();
    EXPECT_NE(std::find(inks.begin(), inks.end(), "W05"), inks.end());

    // An existing file is overwritten.
    qvtest::writeFile(folder / "W05.wf", std::string(224, 'z'));
    install(bench, 5, 1, "W05.wf");
    EXPECT_EQ(qvtest::readFile(bench.Folder() / "Inks" / "W05.wf"), std::string(224, 'z'));
    // The count covers the whole test: one commit for the first install and one for the overwrite.
    EXPECT_EQ(waveformCommits(*drive.filter).size(), 2u);

    // Drops the reloads of the two installs, so the check for an empty trace below concerns the
    // refused one alone.
    bench.Trace().Clear();
    install(bench, 3, 0, "W03.wf");  // answered No
    EXPECT_FALSE(fs::exists(bench.Folder() / "Inks" / "W03.wf"));
    EXPECT_EQ(waveformCommits(*drive.filter).size(), 2u);
    EXPECT_TRUE(bench.Trace().Lines("ReloadInks").empty());
}

TEST(InkSet, AFailedCopyIsLoggedAndShownWithNoCommitAndNoReload) {
    PageBench bench({.model = "12"});
    Drive drive(bench.Folder());
    bench.App().SetCallLog(&bench.Trace());
    const fs::path folder = drive.Waveforms();
    // The names sort as A, B, C, which gives the popup rows 0, 1 and 2 used by the cases.
    qvtest::writeFile(folder / "A.wf", "");
    qvtest::writeFile(folder / "B.wf", std::string(224, 'b'));
    qvtest::writeFile(folder / "C.wf", std::string(224, 'c'));
    ASSERT_TRUE(bench.Show("InkSet"));
    // The list read by this tick serves all three cases. That is why B.wf can still be picked
    // after the drive has been removed.
    bench.Tick();
    ASSERT_TRUE(visible(bench, 161));
    // The ink folder is a file, so nothing can be written into it.
    fs::remove_all(bench.Folder() / "Inks");
    qvtest::writeFile(bench.Folder() / "Inks", "not a folder");

    struct Case {
        const char* what;
        int row;
        const char* name;
        std::function<void()> before;
    };
    // Removing the drive comes last, as it deletes the files the other two cases need.
    const Case cases[] = {
        {"an empty waveform", 0, "A.wf", [] {}},
        {"the ink folder cannot be written", 2, "C.wf", [] {}},
        {"the drive is gone after the refresh", 1, "B.wf", [&] { drive.Remove(); }},
    };
    for (const Case& c : cases) {
        c.before();
        auto done = bench.Aside([] { return page().OnCommand(161, false); });
        ASSERT_TRUE(infotest::ChoosePopupRow(bench, c.row)) << c.what;
        EXPECT_EQ(boxLines(bench, "Installing waveform"), std::string("Installing waveform|") + c.name) << c.what;
        ASSERT_TRUE(bench.AnswerBox(1)) << c.what;
        EXPECT_EQ(boxLines(bench, "Installing waveform failed"),
                  std::string("Installing waveform failed|") + c.name)
            << c.what;
        // The command waits for the failure box too, so it has to be answered before the result
        // can be collected. The command is expected to return true even though the copy failed.
        ASSERT_TRUE(bench.AnswerBox(0));
        EXPECT_TRUE(bench.Result(done)) << c.what;
    }
    // Checked once for all cases: none of the failures may leave a commit or a reload behind.
    EXPECT_TRUE(waveformCommits(*drive.filter).empty());
    EXPECT_TRUE(bench.Trace().Lines("ReloadInks").empty());
}

TEST(InkSet, AnInkChangeReloadsAndDownloadsOnTheCommandThread) {
    PageBench bench({.model = "12", .level = 3});
    bench.App().SetCallLog(&bench.Trace());
    fourChannels(bench);
    Heads heads;
    // Two heads in column 0, one each in columns 2 and 3, and none in column 1. They are placed
    // out of order, while the downloads are expected by column, and column 1 must not appear among
    // them.
    heads.Place(0, 0);
    heads.Place(0, 1);
    heads.Place(3, 0);
    heads.Place(2, 0);
    ASSERT_TRUE(bench.Show("InkSet"));

    struct Case {
        int id;
        std::vector<std::string> lines;
    };
    // The arguments are column, row, ink, colour and the pulses flag. The column without an ink
    // still gets its call, with "Not set" as the name.
    const std::vector<std::string> downloads0 = {
        "HEAD_DownloadWaveform(0, 0, Alpha, 1, 0) = 0", "HEAD_DownloadWaveform(0, 1, Alpha, 1, 0) = 0",
        "HEAD_DownloadWaveform(2, 0, Not set, 11, 0) = 0", "HEAD_DownloadWaveform(3, 0, Alpha, 24, 0) = 0"};
    // The expected trace has the reload and the print mode set-up twice, and the downloads only
    // after both, so they already work with the new inks.
    std::vector<std::string> reloadThenDownload = {"ReloadInks(1)", "PRINTMODE_Init()", "ReloadInks(1)",
                                                   "PRINTMODE_Init()"};
    reloadThenDownload.insert(reloadThenDownload.end(), downloads0.begin(), downloads0.end());
    std::vector<std::string> pulses;
    // Turns the last argument from 0 to 1. The search text includes the closing bracket, so it
    // passes over the other zeros, such as the row in "(0, 0, Alpha".
    for (std::string line : downloads0) pulses.push_back(line.replace(line.find(", 0) ="), 6, ", 1) ="));
    // 239 is an ink, 250 the colour of the fourth channel, 263 the dual mode and 306 the pulses.
    const Case cases[] = {
        {239, reloadThenDownload},
        {250, reloadThenDownload},
        {263, {"PRINTMODE_Init()"}},
        {306, pulses},
        {255, {}},  // the disable switches only toggle their parameter
    };
    for (const Case& c : cases) {
        bench.Trace().Clear();
        // The return value tells whether the command started any work, so it is false for the
        // disable switch, whose list is empty.
        EXPECT_EQ(page().OnCommand(c.id, false), !c.lines.empty()) << c.id;
        // The work runs on the command thread; reading the trace before that thread is done would
        // find some lines missing.
        ASSERT_TRUE(bench.WaitCommands()) << c.id;
        std::vector<std::string> lines;
        for (const std::string& line : bench.Trace().Lines())
            if (line.starts_with("ReloadInks") || line.starts_with("PRINTMODE") || line.starts_with("HEAD_Download"))
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.id;
    }
}

// The reload fills what the print engine and the machine read of each channel: name, colour, in use, enabled.
TEST(InkSet, TheReloadFillsTheColumnsInkSetUp) {
    PageBench bench({.model = "12"});
    fourChannels(bench);
    // Index 3 is the fourth channel, and the flag is set before the reload that has to pick it up.
    ValueHolderParms.DisabledInks[3] = 1;
    bench.App().ReloadInks(false);
    struct Column {
        std::string name;
        int colour;
        bool inUse, enabled;
    };
    // In use and enabled are independent: the third column has no ink yet stays enabled, and the
    // fourth has one but is switched off.
    const Column expected[] = {{"Alpha", 1, true, true}, {"Alpha", 9, true, true}, {"Not set", 11, false, true},
                               {"Alpha", 24, true, false}};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(ColumnInks[c].inkName, expected[c].name) << c;
        EXPECT_EQ(ColumnInks[c].colourIndex, expected[c].colour) << c;
        EXPECT_EQ(ColumnInks[c].inUse, expected[c].inUse) << c;
        // The machine's flag follows "in use" alone, so the disabled fourth column still has a 1
        // here.
        EXPECT_EQ(Plotter().Ink.ColourInUse[c], expected[c].inUse ? 1 : 0) << c;
        EXPECT_EQ(ColumnInks[c].enabled, expected[c].enabled) << c;
    }
    EXPECT_FALSE(ColumnInks[4].inUse) << "beyond the number of colours";
    // Switched on again without a reload: the panel's parameter change takes it.
    ValueHolderParms.DisabledInks[3] = 0;
    bench.Panel().OnParameterChanged();
    EXPECT_TRUE(ColumnInks[3].enabled);
}

// On a printhead-controller simulator, with the columns' inks as the ink set gives them: an ink change loads
// only the heads whose waveform differs, the pulses every head, a colour switched off none.
TEST(InkSet, DownloadsReachTheControllerSimulator) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    headstest::HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 3, .switches = {"-vk", "-simulator"}});
    Drive drive(bench.Folder());
    const fs::path folder = drive.Waveforms();
    // Different seeds give two different contents, so the bytes a board receives tell which
    // waveform was sent.
    const std::string alpha = qvtest::randomBytes(224, 1), beta = qvtest::randomBytes(224, 2);
    qvtest::writeFile(folder / "Alpha.wf", alpha);
    qvtest::writeFile(folder / "Beta.wf", beta);
    // Called directly, without the popup and the question, as this test is about what happens
    // after an install.
    ASSERT_TRUE(page().InstallWaveform("Alpha.wf"));
    ASSERT_TRUE(page().InstallWaveform("Beta.wf"));
    setParm("HeadsLayout.NumberOfColors", 3);
    setChannel(0, "Alpha", 1);
    setChannel(1, "Alpha", 8);
    setChannel(2, "Alpha", 11);
    // Has to come before the heads start, because they load the waveforms that the columns hold at
    // that moment.
    bench.App().ReloadInks(false);
    // The heads start with the ink set's waveforms (the start-up check loads them).
    headstest::HeadsOnSimulator heads(3, false);
    ASSERT_TRUE(heads.started);
    for (int b = 0; b < 3; ++b) {
        // The start itself sends each board one download. The cases below count from there.
        ASSERT_EQ(heads.sim.Downloads(b).size(), 1u) << "board " << b;
        EXPECT_EQ(heads.sim.Downloads(b)[0], std::vector<std::uint8_t>(alpha.begin(), alpha.end())) << b;
    }
    ASSERT_TRUE(bench.Show("InkSet"));

    // What each board receives: nothing (null) or one download of that waveform.
    using Boards = std::vector<const std::string*>;
    struct Case {
        const char* what;
        std::function<void()> change;
        int id;
        Boards boards;
    };
    // The cases build on each other and must stay in this order. Beta remains on channel 2 after
    // the first, so the pulses case expects alpha, beta, alpha; the last one switches channel 3
    // off and expects nothing for its board. A new colour reloads a head even when the waveform's
    // bytes stay the same.
    const Case cases[] = {
        {"channel 2 to Beta", [] { setChannel(1, "Beta", 8); }, 240, {nullptr, &beta, nullptr}},
        {"channel 1 to colour 9", [] { setChannel(0, "Alpha", 9); }, 247, {&alpha, nullptr, nullptr}},
        {"nothing changed", [] {}, 241, {nullptr, nullptr, nullptr}},
        {"pulses", [] {}, 306, {&alpha, &beta, &alpha}},
        {"channel 3 switched off", [&] { EXPECT_TRUE(bench.Touch(257)); }, 306, {&alpha, &beta, nullptr}},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> before;
        // The simulator keeps every download it has received, so a case is judged by the growth of
        // the list and not by its size.
        for (int b = 0; b < 3; ++b) before.push_back(heads.sim.Downloads(b).size());
        // Sets the parameters the way the widget would; the command with the widget's id then
        // starts the work that follows from the change.
        c.change();
        EXPECT_TRUE(page().OnCommand(c.id, false)) << c.what;
        // Board contents are compared only once the command queue has run dry, or a late download
        // would be counted for the next case.
        ASSERT_TRUE(bench.WaitCommands(20000)) << c.what;
        for (int b = 0; b < 3; ++b) {
            const auto got = heads.sim.Downloads(b);
            ASSERT_EQ(got.size() - before[b], c.boards[b] ? 1u : 0u) << c.what << ", board " << b;
            if (c.boards[b]) {
                EXPECT_EQ(got.back(), std::vector<std::uint8_t>(c.boards[b]->begin(), c.boards[b]->end()))
                    << c.what << ", board " << b;
            }
        }
    }
}

TEST(InkSet, LeavingThePageCountsNoPowerCycle) {
    PageBench bench({.model = "12"});
    // The program's start loads the counters once: this run's power cycle.
    bench.App().LoadCounters();
    const std::uint32_t cycles = bench.App().counters.PowerCycles;
    ASSERT_EQ(cycles, 1u);
    // Going to another page and back leaves the ink set three times; if each save counted as a
    // start, the counter would end at 4.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(bench.Show("InkSet"));
        ASSERT_TRUE(bench.Show("GeneralSettings"));
    }
    EXPECT_EQ(bench.App().counters.PowerCycles, cycles);
    // Without this check the test would also pass if leaving the page wrote nothing at all.
    ASSERT_TRUE(fs::exists(bench.Folder() / "counters2.dat"));
    // The file holds what was saved: a fresh read counts no cycle either, this run's is already counted.
    bench.App().LoadCounters();
    EXPECT_EQ(bench.App().counters.PowerCycles, cycles);
}

TEST(InkSet, LooksAsDesigned) {
    PageBench bench({.model = "12", .level = 3});
    fourChannels(bench);
    bench.App().ReloadInks(false);
    ASSERT_TRUE(bench.Show("InkSet"));
    // Lets the page bring the install button's visibility up to date before the picture is
    // compared.
    bench.Tick();
    const pagetest::GoldenResult r = bench.MatchesGolden("ink_set");
    EXPECT_TRUE(r.ok) << r.message;
}
