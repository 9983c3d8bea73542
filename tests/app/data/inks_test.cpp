// Inks: the dual-CMYK decision, the ink list from the waveform files, usage rows, the rebuild from the job
// records, and the usage saved with the counters.
#include <chrono>

#include "app/data/ink_parameters.h"
#include "app/data/ink_table.h"
#include "app/data/record_file.h"
#include "app/kvr_app.h"
#include "app/parameters/heads_parameters.h"
#include "app/parameters/ink_parameters.h"
#include "data_fixture.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "state/ink_names.h"

namespace {

using datafile::SetText;
using datafile::TextOf;
using datatest::Logged;

// Checks the path of ink data from the InkSet through InkTable to the usage file. Reload changes
// the set in place (names, mirrored channels, dual mode), rebuilds the list of waveform names and
// keeps usage rows found by ink name and colour index. Cleanings and job totals are then added to
// those rows in memory, and SaveCounters writes them out. The first tests drive InkTable alone
// with a set from dualSet; the last two go through KvrApp, one of them with the parameter registry
// in place of a hand-made set.
class Inks : public datatest::DataFolder {};

constexpr int K = 1, C = 8, M = 11, Y = 6;

// Eight channels: black, cyan, magenta and yellow twice each with equal names.
InkSet dualSet() {
    InkSet set;
    const int colours[8] = {K, C, M, Y, K, C, M, Y};
    // The name is made from the colour index, so channels 0 and 4 are both "[R] Ink 1". This
    // equality within each pair is what makes the set count as dual.
    for (int c = 0; c < 8; ++c) set.channels[c] = {"[R] Ink " + std::to_string(colours[c]), "", colours[c]};
    set.numberOfColors = 8;
    set.dualMode = 0;
    return set;
}


}  // namespace

TEST_F(Inks, DualCmykModeFollowsTheInkSet) {
    struct Case {
        const char* label;
        void (*change)(InkSet&);
        bool follow;
        bool detected;
        int mode;
    };
    // A set found not dual drops the mode to 0 even without follow, as with three blacks. A set
    // found dual raises mode 0 only with follow, while mode 2 takes the result either way. Forcing
    // gives mode 1 and leaves DualDetected false.
    const Case cases[] = {
        {"dual set, no follow: the mode stays", [](InkSet&) {}, false, true, 0},
        {"dual set, follow: the mode takes the change", [](InkSet&) {}, true, true, 1},
        {"one cyan another ink", [](InkSet& s) { s.channels[5].name = "[R] Other"; s.dualMode = 1; }, true, false, 0},
        {"four colours", [](InkSet& s) { s.numberOfColors = 4; s.dualMode = 1; }, true, false, 0},
        {"three blacks", [](InkSet& s) { s.channels[1].colour = K; s.dualMode = 1; }, false, false, 0},
        {"mode 2 takes the detection", [](InkSet& s) { s.dualMode = 2; }, false, true, 1},
        {"forced", [](InkSet& s) { s.numberOfColors = 4; s.forceDual = true; }, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        InkTable table;
        InkSet set = dualSet();
        c.change(set);
        // Made anew for each case, so a message from the case before cannot satisfy the check
        // below.
        qvtest::LogRingCapture log;
        table.Reload(set, c.follow, 1000);
        EXPECT_EQ(table.DualDetected(), c.detected);
        EXPECT_EQ(set.dualMode, c.mode);
        EXPECT_EQ(Logged(log, "DUALcmyk override parameter forced to"), std::string(c.label).starts_with("mode 2"));
    }
}

TEST_F(Inks, InkListTakesTheWaveformFiles) {
    std::filesystem::create_directories("Inks/WFtest");
    std::filesystem::create_directories("Inks/E.wf");
    // Beside good names these are the ones to refuse: a name with ".txt" before ".wf", a hidden
    // file, another extension and, from the lines around, a folder named like a waveform and an
    // empty file. The two "[S]" files are refused and also deleted from the disk by Reload.
    for (const char* f : {"Inks/A.txt.wf", "Inks/D.wf", "Inks/[R] Zeta.wf", "Inks/[A] Alpha.wf", "Inks/.hidden.wf",
                          "Inks/notes.txt", "Inks/WFtest/T1.wf", "Inks/[S] Sensient Elvajet SY170.wf",
                          "Inks/[S] Sensient Elvajet SY170.wf.test"})
        qvtest::writeFile(f, "waveform");
    qvtest::writeFile("Inks/B.wf", "");
    InkTable table;
    InkSet set = dualSet();
    table.Reload(set, false, 1000);
    // Names are in byte order, so "D" comes before "[". "T1" would sort before "[" too, but names
    // from the WFtest folder follow those of the main one.
    EXPECT_EQ(table.List(), (std::vector<std::string>{"Not set", "D", "[A] Alpha", "[R] Zeta", "T1"}));
    EXPECT_FALSE(std::filesystem::exists("Inks/[S] Sensient Elvajet SY170.wf"));
    EXPECT_FALSE(std::filesystem::exists("Inks/[S] Sensient Elvajet SY170.wf.test"));

    // A missing folder leaves "Not set" alone.
    std::filesystem::remove_all("Inks");
    // Reloading replaces the list, so names from the earlier scan do not linger.
    table.Reload(set, false, 1000);
    EXPECT_EQ(table.List(), std::vector<std::string>{"Not set"});
}

TEST_F(Inks, InkListKeepsTheFirstNamesThatFit) {
    std::filesystem::create_directories("Inks");
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Inks/W%03d.wf", i);
        qvtest::writeFile(name, "w");
    }
    qvtest::LogRingCapture log;
    InkTable table;
    InkSet set = dualSet();
    table.Reload(set, false, 1000);
    std::vector<std::string> list = table.List();
    // "Not set" takes the first place and W000 to W077 the next 78, which makes 79 names; the
    // remaining 22 files are logged one by one.
    ASSERT_EQ(list.size(), InkTable::kListNames);
    EXPECT_EQ(list[1], "W000");
    EXPECT_EQ(list.back(), "W077");
    EXPECT_TRUE(Logged(log, "waveform \"W078\" left out"));
    EXPECT_TRUE(Logged(log, "waveform \"W099\" left out"));
}

TEST_F(Inks, UsageRowsFollowTheChannels) {
    InkTable table;
    InkSet set = dualSet();
    set.numberOfColors = 3;
    set.channels[0].name = "Huntsman XKS";  // an old name is renamed
    set.channels[2].name = InkTable::kNotSet;
    table.Reload(set, false, 1000);
    EXPECT_EQ(set.channels[0].name, "[R] Huntsman Novacron XKS");
    // Channel 2 is "Not set" and channels 3 to 7 lie beyond the three colours, so neither kind is
    // in use.
    EXPECT_EQ(table.InUse(), (std::array<bool, 8>{true, true, false, false, false, false, false, false}));
    std::vector<InkUsageRecord> rows = table.Usage();
    ASSERT_EQ(rows.size(), 3u);  // "Not set" still gets its row
    EXPECT_EQ(TextOf(rows[2].Name), "Not set");
    // Channels count from 1 in the rows, because 0 marks a row that is on no channel, as the
    // replaced ink shows below.
    EXPECT_EQ(rows[2].Channel, 3);
    EXPECT_EQ(rows[0].Created, 1000u);

    // Channel 1 changes its ink: the old row stays, off every channel; the others get the reload time.
    set.channels[1].name = "[R] New";
    table.Reload(set, false, 2000);
    rows = table.Usage();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].LastReload, 2000u);
    EXPECT_EQ(rows[1].Channel, 0);
    // The new ink is appended at the end and takes over channel 2, so a row's index does not tell
    // its channel.
    EXPECT_EQ(rows[3].Channel, 2);
    EXPECT_EQ(rows[3].Created, 2000u);
}

TEST_F(Inks, CleaningsCountOnTheRowOfTheInkAndColour) {
    InkTable table;
    InkSet set = dualSet();
    set.numberOfColors = 2;
    table.Reload(set, false, 1000);
    struct Case {
        std::string ink;
        int colour, strength;
        bool counted;
    };
    // Strength 0 counts as soft, 1 as normal and 2 as strong; 3 is refused. Name and colour index
    // must both match a row.
    const Case cases[] = {
        {"[R] Ink 1", K, 0, true},  {"[R] Ink 1", K, 2, true}, {"[R] Ink 8", C, 1, true},
        {"[R] Ink 8", K, 1, false},  // the name with another colour index has no row
        {"[R] Other", C, 1, false},  {"[R] Ink 1", K, 3, false},
    };
    for (const Case& c : cases) EXPECT_EQ(table.CountCleaning(c.ink, c.colour, c.strength), c.counted) << c.ink;
    const std::vector<InkUsageRecord> rows = table.Usage();
    ASSERT_EQ(rows.size(), 2u);  // no row is made for an unknown ink
    EXPECT_EQ((std::array<std::uint32_t, 3>{rows[0].Soft, rows[0].Normal, rows[0].Strong}),
              (std::array<std::uint32_t, 3>{1, 0, 1}));
    EXPECT_EQ((std::array<std::uint32_t, 3>{rows[1].Soft, rows[1].Normal, rows[1].Strong}),
              (std::array<std::uint32_t, 3>{0, 1, 0}));
}

TEST_F(Inks, ModelEightWithTwoHeadsMirrorsTheChannels) {
    InkTable table;
    InkSet set = dualSet();
    set.numberOfColors = 4;
    set.model = 8;
    set.numberOfHeads = 2;
    table.Reload(set, false, 1000);
    EXPECT_EQ(set.dualMode, 1);
    // The upper channels repeat the lower ones in reverse: channel 4 copies 3, and channel 7
    // copies 0. Thus four colours put eight channels in use.
    EXPECT_EQ(set.channels[4].colour, Y);
    EXPECT_EQ(set.channels[7].colour, K);
    EXPECT_EQ(set.channels[7].name, set.channels[0].name);
    EXPECT_EQ(table.InUse(), (std::array<bool, 8>{true, true, true, true, true, true, true, true}));
}

TEST_F(Inks, MissingUsageFileIsRebuiltFromTheJobs) {
    std::vector<PrintJobRecord> jobs(2);
    for (PrintJobRecord& job : jobs) {
        std::memset(&job, 0, sizeof job);
        job.ColorCount = 2;
        SetText(job.Inks[0].Type, "Dupont A2500");
        job.Inks[0].Color = K;
        job.Inks[0].ToPrint = 1.5f;
        job.Inks[0].Soft = 1;
        job.Inks[0].Strong = 2;
        SetText(job.Inks[1].Type, "[R] X");
        job.Inks[1].Color = C;
        job.Inks[1].ToPrint = 3;
        SetText(job.Inks[2].Type, "beyond the colour count");
    }
    // The second job therefore also counts rows 2 to 7. Row 2 has a name of its own, and the five
    // blank ones fall together into a single row, which gives four rows in all.
    jobs[1].ColorCount = 200;  // an impossible count reads eight rows at most
    datatest::FakeWriteFilter filter;
    InkTable table;
    table.LoadUsage(jobs);
    std::vector<InkUsageRecord> rows = table.Usage();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(TextOf(rows[0].Name), "[A] Dupont A2500");
    // Both jobs add up on the same row: 1.5 + 1.5 = 3.0. These values are exact in binary, so
    // comparing for equality works.
    EXPECT_EQ(rows[0].ToPrint, 3.0);
    EXPECT_EQ(rows[0].Soft, 2u);
    EXPECT_EQ(rows[0].Strong, 4u);
    EXPECT_EQ(rows[1].ToPrint, 6.0);
    EXPECT_EQ(TextOf(rows[2].Name), "beyond the colour count");  // only from the job that counts it
    EXPECT_EQ(TextOf(rows[3].Name), "");
    EXPECT_EQ(sizeOf(InkTable::kUsageFile), 4 * 96);
    EXPECT_EQ(filter.CommitsOf(InkTable::kUsageFile), 1) << "the rebuilt file is committed";

    // Read back as it was written, not rebuilt again.
    InkTable again;
    // Without jobs there is nothing to rebuild from, so the four rows can only come from the file.
    again.LoadUsage({});
    EXPECT_EQ(again.Usage().size(), 4u);
}

TEST_F(Inks, UsageChangedInMemoryIsSavedWithTheCounters) {
    class App : public KvrApp {
    public:
        App() { ParseCommandLine({"ORUfw64"}); }
    } app;
    // Creates the file at size 0, so the two rows read at the end must have been written by
    // SaveCounters.
    app.LoadInkUsage();  // no jobs: an empty file
    EXPECT_EQ(sizeOf(InkTable::kUsageFile), 0);
    InkSet set = dualSet();
    set.numberOfColors = 2;
    app.Inks().Reload(set, false, 1000);
    PrintJobRecord job{};
    job.ColorCount = 2;
    for (int c = 0; c < 2; ++c) {
        SetText(job.Inks[c].Type, set.channels[c].name);
        job.Inks[c].Color = static_cast<std::uint8_t>(set.channels[c].colour);
        job.Inks[c].ToPrint = 2.5f;
    }
    // Must be left out of the sum: once added, NaN would make the total NaN for good. The row is
    // still saved, with 0.0.
    job.Inks[1].ToPrint = NAN;
    app.Inks().AddJobTotals(job);
    app.SaveCounters();
    std::vector<InkUsageRecord> saved = datafile::ReadAll<InkUsageRecord>(InkTable::kUsageFile);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].ToPrint, 2.5);
    EXPECT_EQ(saved[0].Channel, 1);
    EXPECT_EQ(saved[1].ToPrint, 0.0);
}

TEST_F(Inks, ReloadReadsAndWritesTheInkSetParameters) {
    // The registry is shared by the whole process, so it starts empty here. The tables have to be
    // declared before Load, and Load has to run before Find and the setters, so that they work on
    // declared parameters.
    ResetParmRegistry();
    SetParmFolder(dir_.str());
    // An hour is far longer than the test takes.
    SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
    DeclareParmTable(HeadsSingleRows());
    DeclareParmTable(InkSetRows());
    for (int c = 0; c < kInkChannels; ++c) DeclareParmTable(InkSetColourRows(), c);
    Load();  // no parameter files yet: the declared defaults
    const int colours[8] = {K, C, M, Y, K, C, M, Y};
    for (int c = 0; c < 8; ++c) {
        char key[64];
        std::snprintf(key, sizeof key, "InkSet.Color%d.InkWaveform", c + 1);
        // Channels 0 and 4 are the black pair and share the old name, the other six share another;
        // each pair stays equal, so the set is still dual.
        QVFparm::Find(key)->SetText(c == 0 || c == 4 ? "NK Acid" : "[R] Same");
        std::snprintf(key, sizeof key, "InkSet.Color%d.ColorIndex", c + 1);
        QVFparm::Find(key)->SetValue(colours[c]);
    }
    EXPECT_EQ(static_cast<int>(QVFparm::Find("InkSet.EnableDualCMYKmode")->Value()), 2);  // as delivered
    class App : public KvrApp {
    public:
        App() { ParseCommandLine({"ORUfw64"}); }
    } app;
    EXPECT_EQ(app.ReloadInks(false), 0);
    EXPECT_STREQ(QVFparm::Find("InkSet.Color1.InkWaveform")->TextCopy(false).c_str(), "[A] Nippon Kayaku");
    // The delivered mode 2 is replaced by the detected result and written back to the parameter,
    // although ReloadInks was called with false.
    EXPECT_EQ(static_cast<int>(QVFparm::Find("InkSet.EnableDualCMYKmode")->Value()), 1);
    // Six channels share a name, but rows are kept by name and colour index, so the eight channels
    // give four rows.
    EXPECT_EQ(app.Inks().Usage().size(), 4u);
    // Clears the shared registry and folder again, so a later test does not see these parameters.
    ResetParmRegistry();
    SetParmFolder("");
}
