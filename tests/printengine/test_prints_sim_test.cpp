// The test prints run end to end without a machine ("-no_ctrl"): drawn, fed through the job pipeline and the pass
// loop into controller simulators that record every swathe; the swathes are rebuilt into pictures and probed
// with Pillow (test_print_probes.py). The pictures as the lines enter the job are the other tests' business.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "automation/manual_event.h"
#include "frameworklib/ui/skin_image.h"
#include "machine/ctrl/ctrl_remote.h"
#include "heads_rig.h"
#include "netns.h"
#include "printengine/head_job.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/test_draw.h"
#include "printengine/test_prints_alignment.h"
#include "printengine/test_prints_heads.h"
#include "test_prints_fixture.h"
#include "test_util.h"

using namespace engine_test;
using namespace printengine;
using namespace std::chrono_literals;

namespace {

// Every job start as the heads' set-up sees it.
std::mutex startsMutex;
std::vector<JobHeader> starts;
bool recordStart(void* arg) {
    {
        std::lock_guard lock(startsMutex);
        starts.push_back(Job);
    }
    return HEAD_StartJob(arg);
}

// The probes that read the channel pictures rather than the swathes.
const std::string kChannelProbes[] = {"test_draw", "grid", "vertical_lines", "alignment_cell", "x_alignment_values"};

// One print of a case: what to set, what to run, what the simulators must show.
struct PrintCase {
    const char* what;
    int model, colours;
    std::function<void()> arrange;
    void (*print)(int reference);
    int reference;
    std::vector<std::string> names;  // the jobs started, in order
    std::int32_t flags;              // of the first job
    std::string probe;               // test_print_probes.py's probe and its values ("" for none)
    std::function<void()> verify = {};  // further checks once the print has ended
    int rows = 1;                        // head rows, row r on controller r + 1
};

// Heads of up to four colours in one row per controller (colour c of row r on board c + 1 of controller r + 1),
// ready, with the pass loop printing every pass at once; each swathe a controller receives is written to a
// record folder.
class SimPrints {
public:
    explicit SimPrints(const std::filesystem::path& folder, int controllers = 1)
        : folder_(folder), record_(folder / "record") {
        std::filesystem::create_directories(record_);
        ::setenv("QV_DRAVMASTER_RECORD", record_.c_str(), 1);
        rig_ = std::make_unique<HeadsRig>(controllers, std::vector<std::string>{"-vk", "-simulator", "-no_ctrl"}, 12,
                                          prints_test::PrintsApp::declare);
        ::unsetenv("QV_DRAVMASTER_RECORD");
        rig_->Layout(4, controllers);
        rig_->Inks(4);
        SetParm("Status.BoardsPower", 1);
        printengine::hooks::PrinterControlBody.Install({});
        PrintingAllowedEvent().Set();
        printengine::hooks::HeadStartJob.Install(recordStart);
    }
    ~SimPrints() {
        printengine::hooks::HeadStartJob.Install({});
        printengine::hooks::PrinterControlBody.Install([] {});
        PrintingAllowedEvent().Reset();
        job_test::Finish();
        ResetPrintModes();
        MachineModelCode = 0;
    }
    bool Ready() { return rig_->StartSims() && rig_->Init() && HeadsState.load() == 3; }
    dravmaster::Controller& Sim(int controller = 0) { return *rig_->sims[controller]; }
    HeadsRig& Rig() { return *rig_; }

    // Runs the case's print and rebuilds what the controller received; the probe's verdict.
    void Run(const PrintCase& k) {
        SCOPED_TRACE(k.what);
        Clear();
        job_test::Layout(k.model, k.colours, k.rows);
        HeadDpiX = 600;
        HEAD_UpdateBanks(k.rows, 0);
        ColumnCount = k.colours;
        for (auto& s : rig_->sims) s->SetNozzles(HeadNozzlesUsed.load());
        for (int c = 0; c < 8; ++c) prints_test::SetById(ID_TESTCOLOR1 + c, 0);
        prints_test::SetById(ID_TESTDOTSIZE, 3);
        prints_test::SetById(ID_TESTWIDTH, 60);
        prints_test::SetById(ID_TESTLENGTH, 50);
        prints_test::SetById(ID_FULLDENSITY_PRINTMODE, 0);
        prints_test::SetById(ID_FULLDENSITY_PRINTDIR, 0);
        // The rig's scale: the engine's limits keep a fifth of their time. Faster, a loaded machine ran past the
        // 60 s the job's end waits for the boards' first swathe (1.2 s at 50) while the low-priority writers and
        // the simulators still copied it, and the job was aborted with the last board's swathe unsent.
        SetTimeScale(5);
        if (k.arrange) k.arrange();
        const bool ended = prints_test::RunPrint(k.print, k.reference);
        SetTestLineTap({});
        ASSERT_TRUE(ended);
        EXPECT_EQ(JobState.load(), kJobNone);
        if (k.verify) k.verify();

        const auto jobs = Starts();
        std::vector<std::string> names;
        for (const JobHeader& j : jobs) names.emplace_back(j.name);
        EXPECT_EQ(names, k.names);
        if (jobs.empty()) return;
        const JobHeader& first = jobs.front();
        EXPECT_EQ(first.jobFlags, k.flags) << std::hex << first.jobFlags;
        if (k.probe.empty()) return;
        // Where the job's pixel (0, 0) lands in the rebuilt channel pictures: the rows the job feeds ahead of
        // its lines, the head line's margin on controllers that take mapped sections.
        const int dx = (HeadRowGap.load() + 528) * first.headXResolution / 2400 * 4;
        // The channel pictures only for the probes that read them: a series' swathes stacked are large.
        std::string channels;
        const std::string probeName = k.probe.substr(0, k.probe.find(' '));
        if (std::find(std::begin(kChannelProbes), std::end(kChannelProbes), probeName) != std::end(kChannelProbes)) {
            channels = " --layout ";
            for (int c = 0; c < k.colours; ++c)
                channels += (c ? ",1:" : "1:") + std::to_string(c + 1) + "=" + std::to_string(c);
            channels += " --advances " + std::to_string(first.jobFlags & kJobNoFeed ? 0 : first.advances[0]);
        }
        // The swathes kept in a folder of the case's own, rebuilt and probed with the other cases' at the end.
        const std::filesystem::path kept = folder_ / ("case" + std::to_string(pending_.size()));
        std::filesystem::create_directories(kept);
        std::filesystem::rename(record_, kept / "record");
        std::filesystem::create_directories(record_);
        pending_.push_back({k.what, (kept / "record").string() + " --out " + (kept / "pictures").string() + channels,
                            k.probe + " folder=" + kept.string() + " dx=" + std::to_string(dx) +
                                " dy=" + std::to_string(first.preload) + " job_width=" + std::to_string(first.width) +
                                " print_width=" + std::to_string(first.printWidth) +
                                " job_height=" + std::to_string(first.height) +
                                " advance=" + std::to_string(first.advances[0])});
    }

    // Rebuilds the pictures of the cases run since the last call and probes them, in one Python process: each
    // case's failures under its name.
    void CheckPictures() {
        if (pending_.empty()) return;
        const std::filesystem::path list = folder_ / "cases.txt";
        {
            std::ofstream out(list);
            for (std::size_t i = 0; i < pending_.size(); ++i)
                out << i << '\t' << pending_[i].rebuild << '\t' << pending_[i].probe << '\n';
        }
        const auto r = qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/test_print_probes.py --batch " + list.string() +
                                   " 2>&1");
        std::vector<std::string> failures(pending_.size());
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(": ");
            if (colon == 0 || colon == std::string::npos || line.find_first_not_of("0123456789") != colon) continue;
            const std::size_t i = std::stoul(line.substr(0, colon));
            if (i < pending_.size()) failures[i] += line.substr(colon + 2) + "\n";
        }
        for (std::size_t i = 0; i < pending_.size(); ++i)
            EXPECT_TRUE(failures[i].empty()) << pending_[i].what << ":\n" << failures[i];
        EXPECT_EQ(r.exitCode, 0) << r.output;
        pending_.clear();
    }

    // Forgets the jobs, the opcodes and the swathes of the last print.
    void Clear() {
        std::filesystem::remove_all(record_);
        std::filesystem::remove_all(folder_ / "pictures");
        std::filesystem::create_directories(record_);
        for (auto& s : rig_->sims) s->ClearLog();
        std::lock_guard lock(startsMutex);
        starts.clear();
    }
    std::vector<JobHeader> Starts() {
        std::lock_guard lock(startsMutex);
        return starts;
    }
    // The swathes every controller received since the last Clear().
    int SwathesRecorded() {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(record_)) {
            const std::string name = entry.path().filename().string();
            if (name.size() < 12 || name.compare(name.size() - 12, 12, "-swathes.txt") != 0) continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) ++n;
        }
        return n;
    }
    // A controller's opcode log entries of one opcode.
    std::vector<dravmaster::OpcodeRecord> Opcodes(int opcode, int controller = 0) {
        std::vector<dravmaster::OpcodeRecord> out;
        for (const auto& r : Sim(controller).OpcodeLog())
            if (r.opcode == opcode) out.push_back(r);
        return out;
    }

private:
    struct Pending {
        std::string what, rebuild, probe;  // swathes_to_png.py's arguments, the probe's
    };
    std::vector<Pending> pending_;
    std::filesystem::path folder_, record_;
    std::unique_ptr<HeadsRig> rig_;
};

// Aborts the job at the given line of a print, once the board (0 up) has the first pass; the lines the print fed
// in all.
std::atomic<int> linesFed{0};
void AbortAtLine(int line, dravmaster::Controller& sim, int board) {
    linesFed = 0;
    const std::size_t before = sim.Swathes(board).size();
    SetTestLineTap([line, &sim, board, before](const std::array<const std::uint8_t*, kTestCanvases>&, int) {
        if (++linesFed != line) return;
        EXPECT_TRUE(qvtest::eventually([&] { return sim.Swathes(board).size() > before; }, 20s));
        JOB_Abort(0, 0, 0);
    });
}

std::vector<int> Words(const std::vector<dravmaster::OpcodeRecord>& records, int word) {
    std::vector<int> out;
    for (const auto& r : records) out.push_back(r.words[word]);
    return out;
}

}  // namespace

// The general prints: each picture as the heads received it, each job's name and flags; the feeding prints
// aborted in their second pass stop there.
TEST(TestPrintsSim, GeneralPrints) {
    QVTEST_COST(20);
    QVTEST_IN_PRIVATE_NAMESPACE();
    qvtest::TempDir dir;
    SimPrints sim(dir.path());
    ASSERT_TRUE(sim.Ready());
    auto on = [](std::vector<int> colours, int dot = 3) {
        return [colours, dot] {
            for (int c : colours) prints_test::SetById(ID_TESTCOLOR1 + c, 1);
            prints_test::SetById(ID_TESTDOTSIZE, dot);
        };
    };
    // Aborted in the second pass: at most the first two swathes went out, and the print fed no further line.
    auto stoppedAt = [&](int line) {
        return [line] { EXPECT_LE(linesFed.load(), line + 1); };
    };
    const std::vector<PrintCase> cases = {
        {"test draw, three columns", 0, 3, nullptr, TestPrint_TestDraw, 1, {"Test draw"}, 0x10803,
         "test_draw columns=3 b=47 reference=1 band=2558",
         [&] { EXPECT_EQ(Words(sim.Opcodes(5), 1), std::vector<int>{2912}) << "2906 pixels, the line in 32s"; }},
        {"X encoder check", 0, 2, on({1}, 2), TestPrint_XEncoderCheck, 0, {"X encoder check"}, kJobNoFeed,
         "x_encoder board=2 other=1 dot=2",
         [&] { EXPECT_EQ(Words(sim.Opcodes(5), 0), std::vector<int>{17}); }},
        {"grid, one colour", 0, 4, on({1}), TestPrint_Grid, 0, {"Grid test draw"}, 0x10803,
         "grid primary=1 secondary=-1 x0=500"},
        {"grid, two colours", 0, 4, on({0, 3}), TestPrint_Grid, 0, {"Grid test draw"}, 0x10803,
         "grid primary=0 secondary=3 x0=700"},
        {"feeding test, 2558 nozzles", 0, 2, [&] { SetParm(kFeedStepKey, 5.0); AbortAtLine(2558 + 100, sim.Sim(), 1); },
         TestPrint_FeedingTest, 1, {"Feeding test"}, 0x4801, "feeding_step board=2 row=122 last=8",
         stoppedAt(2558 + 100)},
        {"feeding test, 1328 nozzles", 4, 1, [&] { SetParm(kFeedStepKey, 5.0); AbortAtLine(1328 + 100, sim.Sim(), 0); },
         TestPrint_FeedingTest, 0, {"Feeding test"}, 0x4801, "feeding_step board=1 row=62 last=6",
         stoppedAt(1328 + 100)},
        {"planar check", 0, 2, on({0}, 5), TestPrint_PlanarCheck, 1, {"Planar check"}, 0x0803,
         "planar board=1 width=1417 band=2558 right=1331"},
        {"vertical lines", 0, 3, on({0, 2}, 2), TestPrint_VerticalLines, 0, {"Vertical lines"}, 0x2000,
         "vertical_lines colours=3 selected=0,2 dot=2 width=700"},
        {"feeding cross", 4, 1, [&] { on({}, 1)(); SetParm(kFeedStepKey, 2.0); AbortAtLine(1328 + 100, sim.Sim(), 0); },
         TestPrint_FeedingCross, 0, {"Feeding cross"}, 0x4801, "feeding_cross D=24 dot=1", stoppedAt(1328 + 100)},
    };
    for (const PrintCase& k : cases) sim.Run(k);
    sim.CheckPictures();

    {
        SCOPED_TRACE("print bitmap without its picture, through the runner: no job, the runner ends");
        qvtest::TempDir skin;
        SetSkinFrameworkPath(skin.str());
        sim.Clear();
        TestDraw_Start(ID_TEST_BITMAP);
        EXPECT_TRUE(qvtest::eventually([] { return !TestDrawThreadAlive(); }, 20s));
        TestDraw_Start(0);
        EXPECT_EQ(TestDrawRunning.load(), 0);
        EXPECT_TRUE(sim.Starts().empty());
        EXPECT_TRUE(sim.Opcodes(5).empty()) << "a job was set up on the controller";
        EXPECT_EQ(JobState.load(), kJobNone);
        SetSkinFrameworkPath("");
    }
}

// The alignment prints: the pattern's cell, each head's value in its box, the bidirection series per model with
// its labels, and the print start kept across the series.
TEST(TestPrintsSim, AlignmentPrints) {
    QVTEST_COST(14);
    QVTEST_IN_PRIVATE_NAMESPACE();
    qvtest::TempDir dir;
    SimPrints sim(dir.path());
    ASSERT_TRUE(sim.Ready());
    const std::vector<std::string> series4(4, "Bidirection alignment test"), series2(2, "Bidirection alignment test");
    const std::vector<PrintCase> cases = {
        {"alignment pattern", 0, 3, nullptr, TestPrint_AlignmentPattern, 1, {"Alignment pattern"}, 0x10803,
         "alignment_cell b=88 column=1 x=1168"},
        {"X alignment test with the heads' values", 0, 2,
         [] {
             SetParm("HeadsAlignment.Color1Row1.ForwardAlignment", -45);
             SetParm("HeadsAlignment.Color2Row1.ForwardAlignment", 123);
         },
         TestPrint_XAlignmentForward, 0, {"X Alignment test Forward"}, 0x10803, "x_alignment_values columns=2 nozzles=2558 dpi=600 reference=0"},
        {"bidirection series, model 8", 8, 1, [] { SetParm(kPrintStartKey, 17); }, TestPrint_BidirAlignmentTest, 0,
         series4, 0x11807, "bidir_labels job=2 jobs=4 dpi=150",
         [&] {
             EXPECT_EQ(Words(sim.Opcodes(5), 3), (std::vector<int>{600, 600, 300, 300})) << "x resolutions";
             EXPECT_EQ(Words(sim.Opcodes(5), 1), (std::vector<int>{6944, 6944, 3488, 3488}))
                 << "52 cells, margin and two bars, in 32s";
             EXPECT_EQ(ParmValue(kPrintStartKey), 17);
         }},
        {"bidirection series, UV machine of another model", 0, 1, [&] { sim.Rig().app.Switches({"-vk", "-simulator", "-no_ctrl", "-uv"}); },
         TestPrint_BidirAlignmentTest, 0, series2, 0x11807, "",
         [&] {
             EXPECT_EQ(Words(sim.Opcodes(5), 3), (std::vector<int>{600, 300})) << "entries 0 and 2";
             sim.Rig().app.Switches({"-vk", "-simulator", "-no_ctrl"});
         }},
    };
    for (const PrintCase& k : cases) sim.Run(k);
    sim.CheckPictures();
}

// The head prints: the XT series with the override on the boards and nothing at all with the boards off, the
// connection test's blank swathes, the all-levels print reaching drop size 4, canvas B alone in the head slant
// at factor 1, the full density's levels above 3 on a 4-level mode, the voltage test on two rows (controllers).
TEST(TestPrintsSim, HeadPrints) {
    QVTEST_COST(18);
    QVTEST_IN_PRIVATE_NAMESPACE();
    qvtest::TempDir dir;
    SimPrints sim(dir.path(), 2);
    ASSERT_TRUE(sim.Ready());
    // Nothing of a job reached either controller: no set-up, level map, XT words or swathes.
    auto nothingReceived = [&] {
        for (int n = 0; n < 2; ++n) {
            SCOPED_TRACE(n + 1);
            for (int opcode : {5, 6, 44}) EXPECT_TRUE(sim.Opcodes(opcode, n).empty()) << opcode;
        }
        EXPECT_EQ(sim.SwathesRecorded(), 0);
    };
    // Mode "C": eight levels in two passes; colour 1 at dot size 5.
    auto fourLevels = [] {
        int index = -1;
        for (int i = 0; i < static_cast<int>(PrintModeList.size()) && index < 0; ++i)
            if (std::string(PrintModeList[i]->name) == "C") index = i;
        ASSERT_GE(index, 0);
        ASSERT_GT(PrintModeList[index]->levelCode, 3);
        prints_test::SetById(ID_FULLDENSITY_PRINTMODE, index);
        prints_test::SetById(ID_TESTCOLOR1, 1);
        prints_test::SetById(ID_TESTDOTSIZE, 5);
    };
    std::vector<std::string> xt;
    for (int v = 1; v <= 9; ++v) xt.push_back("Head Parms Test XT:" + std::to_string(v));
    const std::vector<PrintCase> cases = {
        {"XT series A", 0, 1, nullptr, TestPrint_HeadParmsA, 0, xt, 0x1002, "xt_series board=1",
         [&] {
             // Each job's own XT value on the board (what each value names: the rig tests).
             std::vector<std::string> sent;
             for (const auto& r : sim.Opcodes(44))
                 sent.push_back(std::string(reinterpret_cast<const char*>(&r.words[1]), 4) + "/" +
                                std::to_string(r.words[2]) + "/" + std::to_string(r.words[3]));
             ASSERT_EQ(sent.size(), 9u);
             for (int v = 1; v < 9; ++v) EXPECT_NE(sent[v], sent[v - 1]) << v;
         }},
        {"heads connection test", 0, 2, nullptr, +[](int) { TEST_HeadsConnection(); }, 0,
         {"Heads connection test"}, 0x2040, "blank boards=2"},
        {"all levels test draw", 0, 1, nullptr, TestPrint_AllLevelsTestDraw, 0, {"All levels test draw"}, 0x10003,
         "levels board=1 b=47"},
        {"XT series, boards off", 0, 1, [] { SetParm(kBoardsPowerKey, 0); }, TestPrint_HeadParmsA, 0, {}, 0, "",
         [&] {
             SetParm(kBoardsPowerKey, 1);
             nothingReceived();
         }},
        {"head slant, factor 1", 0, 2, [] { prints_test::SetById(ID_TESTCOLOR1 + 1, 1); }, TestPrint_HeadSlant, 0,
         {"Head 2 slant test"}, 0x10803, "head_slant board=2 other=1 nozzles=2558"},
        // Mode "C" splits level 5 into drops 1 and 3 over its two passes; a 2-bit canvas would stop at level 3.
        {"full density, 4-level mode", 0, 2, fourLevels, TestPrint_FullDensity, 0, {"Full density test"}, 0x2000,
         "full_density board=1 pairs=1,3"},
        {"voltage adjust, two rows", 0, 2, [] { prints_test::SetById(ID_VADJUST_COLOR, 1); }, TestPrint_VoltageAdjust30,
         0, {"Voltage Adjust 30KHZ Test"}, 0x1080B, "voltage board=2 a=2362 nozzles=2558", {}, 2},
    };
    for (const PrintCase& k : cases) sim.Run(k);
    sim.CheckPictures();
}
