// The first job printed end to end on the wired belt machine of model 12: the controller programs started by the
// heads' own start-up, a four-colour picture fed through the job calls, the swathes the programs received
// rebuilt into one picture per channel, and the machine's moves, feeds and counters of the passes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/data/head_records.h"
#include "app/data/media.h"
#include "frameworklib/core/hooks/call_log.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "printengine/head_init.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_job_record.h"
#include "printengine/print_modes.h"
#include "printengine/scaled_time.h"
#include "sim/devices/flexi.h"
#include "wired_fixture.h"
#include "wired_printing.h"

namespace {

using namespace printengine;

constexpr int kColours = 4;
constexpr int kWidth = 96;  // pixels of 2 bits

// Pixel x of line l of colour c: bands that differ by colour, with blank stretches.
int Pixel(int c, int l, int x) { return ((x / 6 + l / 40 + c) % 5) % 4; }

// The lines of the picture, until the height or an abort; also written to "picture<c>.txt" for the checker.
void Produce(int height, const std::filesystem::path& folder) {
    std::vector<std::ofstream> files;
    for (int c = 0; c < kColours; ++c) files.emplace_back(folder / ("picture" + std::to_string(c) + ".txt"));
    for (int l = 0; l < height && JobState.load() != kJobAborting; ++l) {
        for (int c = 0; c < kColours; ++c) {
            std::uint8_t* slot = JOB_GetLineSlot(c);
            ASSERT_NE(slot, nullptr);
            std::memset(slot, 0, Job.lineLength);
            for (int x = 0; x < kWidth; ++x) {
                const int v = Pixel(c, l, x);
                slot[x / 4] = static_cast<std::uint8_t>(slot[x / 4] | (v << (6 - 2 * (x % 4))));
                files[c] << v;
            }
            files[c] << '\n';
        }
        JOB_CommitLine();
    }
}

// Finds each channel's picture in the rebuilt channel image: exactly once, with nothing printed elsewhere.
constexpr const char* kChecker = R"(
import sys
import numpy as np
from PIL import Image
folder, colours = sys.argv[1], int(sys.argv[2])
for c in range(colours):
    want = np.array([[int(ch) for ch in line.strip()] for line in open('%s/picture%d.txt' % (folder, c))])
    got = (255 - np.asarray(Image.open('%s/pictures/channel%d.png' % (folder, c)).convert('L'), dtype=int)) // 85
    wy, wx = np.argwhere(want)[0]
    gy, gx = np.argwhere(got)[0]
    dy, dx = gy - wy, gx - wx
    H, W = want.shape
    if dy < 0 or dx < 0 or dy + H > got.shape[0] or dx + W > got.shape[1]:
        print('channel %d: picture at %d,%d outside %s' % (c, dx, dy, got.shape))
        sys.exit(1)
    region = got[dy:dy + H, dx:dx + W]
    if not np.array_equal(region, want):
        print('channel %d: %d pixels differ' % (c, np.count_nonzero(region != want)))
        sys.exit(1)
    if np.count_nonzero(got) != np.count_nonzero(want):
        print('channel %d: pixels printed outside the picture' % c)
        sys.exit(1)
print('ok')
)";

// Level of pixel x of line l of colour c for the level-split job: levels 0 to 8 (8 is above the job's level
// code and blanks its word of four pixels).
int Level(int c, int l, int x) { return (x / 3 + l / 7 + 2 * c) % 9; }

// The lines of the level-split picture: two 4-bit pixels a byte, the first in the high bits; also written to
// "levels<c>.bin" for the checker.
void ProduceLevels(int height, const std::filesystem::path& folder) {
    std::vector<std::ofstream> files;
    for (int c = 0; c < kColours; ++c)
        files.emplace_back(folder / ("levels" + std::to_string(c) + ".bin"), std::ios::binary);
    for (int l = 0; l < height && JobState.load() != kJobAborting; ++l) {
        for (int c = 0; c < kColours; ++c) {
            std::uint8_t* slot = JOB_GetLineSlot(c);
            ASSERT_NE(slot, nullptr);
            std::memset(slot, 0, Job.lineLength);
            for (int x = 0; x < kWidth; ++x)
                slot[x / 2] = static_cast<std::uint8_t>(slot[x / 2] | (Level(c, l, x) << (x % 2 ? 0 : 4)));
            files[c].write(reinterpret_cast<const char*>(slot), Job.lineLength);
        }
        JOB_CommitLine();
    }
}

// Rebuilds each channel's passes from the swathe pictures, even and odd passes apart, and compares them with
// the head-data pixel model: every level of the picture printed as its two split rows over the two passes.
constexpr const char* kSplitChecker = R"(
import glob, json, os, sys
import numpy as np
from PIL import Image
folder, source = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(source, 'tests', 'printengine'))
import head_data_model as model
m = json.load(open(os.path.join(folder, 'split.json')))
faults = 0
for c in range(m['colours']):
    lines = np.fromfile(os.path.join(folder, 'levels%d.bin' % c), dtype=np.uint8).reshape(-1, m['line_length'])
    H = lines.shape[0]
    want = []
    for q in range(m['passes']):
        rows = [model.convert_row('split2', m, line, None, q, 0)[0] for line in lines]
        want.append(np.array(rows))
    W = want[0].shape[1]
    parts = []
    for path in sorted(glob.glob(os.path.join(folder, 'pictures_split', 'QVHC1-B%d-S*.png' % (c + 1)))):
        number = int(path[path.rindex('-S') + 2:-4])
        parts.append((number, (255 - np.asarray(Image.open(path).convert('L'), dtype=int)) // 85))
    parts.sort(key=lambda p: p[0])
    tops, top = [], 0
    for i, _ in enumerate(parts):
        tops.append(top)
        top += m['advances'][i % len(m['advances'])]
    height = max(t + p.shape[0] for t, (_, p) in zip(tops, parts))
    width = max(p.shape[1] for _, p in parts)
    got = [np.zeros((height, width), int) for _ in range(m['passes'])]
    # The simulators number a board's swathes over their life: the job's own count from its first.
    for i, (t, (_, p)) in enumerate(zip(tops, parts)):
        g = got[i % m['passes']]
        g[t:t + p.shape[0], :p.shape[1]] = np.maximum(g[t:t + p.shape[0], :p.shape[1]], p)
    wy, wx = np.argwhere(want[0] | want[1])[0]
    gy, gx = np.argwhere(got[0] | got[1])[0]
    dy, dx = gy - wy, gx - wx
    if dy < 0 or dx < 0 or dy + H > height or dx + W > width:
        print('channel %d: picture at %d,%d outside %dx%d' % (c, dx, dy, width, height))
        faults += 1
        continue
    for q in range(m['passes']):
        region = got[q][dy:dy + H, dx:dx + W]
        if not np.array_equal(region, want[q]):
            y, x = np.argwhere(region != want[q])[0]
            print('channel %d pass %d: %d pixels differ, first at line %d x %d: %d not %d'
                  % (c, q, np.count_nonzero(region != want[q]), y, x, region[y, x], want[q][y, x]))
            faults += 1
        elif np.count_nonzero(got[q]) != np.count_nonzero(want[q]):
            print('channel %d pass %d: pixels printed outside the picture' % (c, q))
            faults += 1
        elif not np.any(want[q]):
            print('channel %d pass %d: nothing to compare' % (c, q))
            faults += 1
print('ok' if faults == 0 else '%d faults' % faults)
sys.exit(1 if faults else 0)
)";

std::vector<std::vector<int>> Arguments(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::vector<int>> out;
    for (const auto& l : lines) {
        if (l.rfind(prefix, 0) != 0) continue;
        std::vector<int> values;
        std::istringstream in(l.substr(prefix.size()));
        for (std::string v; std::getline(in, v, ',');) {
            const auto at = v.find_first_not_of(' ');
            if (at != std::string::npos && (std::isdigit(static_cast<unsigned char>(v[at])) || v[at] == '-'))
                values.push_back(std::atoi(v.c_str() + at));
        }
        out.push_back(values);
    }
    return out;
}

}  // namespace

TEST(FirstJobWired, Model12BidirectionalPictureAndTimeline) {
    if (wired_test::RanInPrivateNetwork()) return;
    if (!wired_printing::OwnShm()) GTEST_SKIP() << "no /dev/shm of the test's own";
    wired_printing::PrintingBelt w;
    wired_printing::StartHeads(w, kColours);
    if (HasFatalFailure()) return;
    const std::filesystem::path here = std::filesystem::current_path();
    ASSERT_GT(ControllerProcess(0), 0);

    ResetPrintModes();
    PRINTMODE_Init();
    CurrentMediaRecord.feedingCompensation = 3;
    CTRL_EnterRemoteMode();
    qvf::CallLog calls;
    CTRL_SetCallLog(&calls);
    const double scansBefore = w.app.counters.CarriageScans, metresBefore = w.app.counters.PrintedLinearMeters;

    JobHeader j{};
    std::strcpy(j.name, "first");
    j.width = kWidth;
    j.height = 0;
    j.xResolution = j.yResolution = 600;
    j.passes = 1;
    j.direction = 1;
    j.advances[kIndexInputBits] = 2;
    j.advances[kIndexLevelCode] = 3;
    j.levelMap[1] = 1;
    j.levelMap[2] = 2;
    j.levelMap[3] = 3;
    j.returnToCapping = 1;
    // Three passes: two swathes of lines and the start of a third.
    const int nozzles = HeadNozzlesUsed.load();
    const int height = 2 * nozzles + 100;
    j.height = height;
    ASSERT_TRUE(JOB_StartWith(j, nullptr));
    ASSERT_EQ(Job.modeText[0], 'A') << Job.modeText;
    const int swathes = Job.totalSwathes, xStart = Job.xStart, xEnd = Job.xEnd, advance = Job.advances[0];
    const int feed = Job.feedCounts[0], preload = Job.preloadCounts;
    ASSERT_EQ(swathes, 3);
    Produce(height, here);
    EXPECT_TRUE(JOB_End()) << ::testing::PrintToString(w.app.Errors());
    CTRL_SetCallLog(nullptr);
    const auto lines = calls.Lines();

    // The carriage (after the start sequence's way past capping): to the start, then x_end, x_start, x_end (the last pass), then back to capping.
    std::vector<int> targets;
    for (const auto& a : Arguments(lines, "CTRL_ExecuteCommand(CMD_X_POSITION"))
        if (!targets.empty() || a.at(0) == xStart) targets.push_back(a.at(0));
    const int capping = ParmInt("Motion.Carriage.CappingPosition");
    EXPECT_EQ(targets, (std::vector<int>{xStart, xEnd, xStart, xEnd, capping})) << ::testing::PrintToString(lines);
    // The media: the preload (when there is one) and one compensated feed after each pass but the last.
    std::vector<int> feeds;
    for (const auto& a : Arguments(lines, "CTRL_ExecuteCommand(CMD_Y_POSITION"))
        if (a.size() >= 2 && a[1] == 1) feeds.push_back(a[0]);
    const int compensated = static_cast<int>(std::floor(feed * (1 + 3 / 300.0)));
    std::vector<int> expected;
    if (preload != 0) expected.push_back(static_cast<int>(std::floor(preload * (1 + 3 / 300.0))));
    expected.insert(expected.end(), swathes - 1, compensated);
    EXPECT_EQ(feeds, expected);

    // Counters: one carriage pass per pass, the printed length of the record and of the machine agree.
    EXPECT_EQ(w.app.counters.CarriageScans - scansBefore, swathes);
    const double metres = swathes * feed * 25.4 / ParmValue("Motion.Belt.EncoderResolution") / 1000;
    EXPECT_NEAR(w.app.counters.PrintedLinearMeters - metresBefore, metres, 1e-6);
    auto records = StoredPrintJobs();
    if (records.empty()) records = w.app.CopyPrintJobs(false);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().Status, 1);
    EXPECT_EQ(records.back().PrintedLength, static_cast<std::int32_t>(static_cast<float>(metres) * 1000));

    // The picture: every channel's swathes rebuilt equal what was fed.
    std::string layout;
    for (int c = 0; c < kColours; ++c) layout += (c ? "," : "") + std::string("1:") + std::to_string(c + 1) + "=" + std::to_string(c);
    const auto png = qvtest::run("/usr/bin/python3 " QV_SOURCE_DIR "/sim/dravmaster/swathes_to_png.py " +
                                 (here / "record").string() + " --out " + (here / "pictures").string() + " --ink --layout " +
                                 layout + " --advances " + std::to_string(advance));
    ASSERT_EQ(png.exitCode, 0) << png.output;
    {
        std::ofstream(here / "check.py") << kChecker;
    }
    const auto check = qvtest::run("/usr/bin/python3 " + (here / "check.py").string() + " " + here.string() + " " +
                                   std::to_string(kColours) + " 2>&1");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    // The record's ink is the ink the controllers counted.
    std::istringstream ink(png.output);
    for (int k, b, c1, c2, c3, c4; ink >> k >> b >> c1 >> c2 >> c3 >> c4;) {
        double ml;
        ink >> ml;
        ASSERT_TRUE(b >= 1 && b <= kColours) << png.output;
        EXPECT_NEAR(records.back().Inks[b - 1].ToPrint, ml, ml * 1e-5 + 1e-12) << b;
    }

    {
        SCOPED_TRACE("unidirectional, spitting due on a return pass");
        machine_test::Parameters::Set("InkSupply.Spitting.OnPrintEnable", 1);
        machine_test::Parameters::Set("InkSupply.Spitting.OnPrintModel", 1);
        machine_test::Parameters::Set("InkSupply.Spitting.OnPrintCount", 10);
        machine_test::Parameters::Set("InkSupply.Spitting.OnPrintSpace", 0);  // due after every pass
        qvf::CallLog uniCalls;
        CTRL_SetCallLog(&uniCalls);
        const double scans = w.app.counters.CarriageScans;
        j.direction = 0;
        j.height = 3 * nozzles + 100;
        ASSERT_TRUE(JOB_StartWith(j, nullptr));
        ASSERT_EQ(Job.totalSwathes, 4);
        const int start = Job.xStart, end = Job.xEnd;
        Produce(j.height, here);
        EXPECT_TRUE(JOB_End()) << ::testing::PrintToString(w.app.Errors());
        CTRL_SetCallLog(nullptr);
        // Each pass goes to x_end and back; the third pass (spitting due, not the last) and the last go back to
        // capping, where the job's end finds the carriage and closes the capping (no move in place).
        std::vector<int> uniTargets;
        for (const auto& a : Arguments(uniCalls.Lines(), "CTRL_ExecuteCommand(CMD_X_POSITION"))
            if (!uniTargets.empty() || a.at(0) == start) uniTargets.push_back(a.at(0));
        EXPECT_EQ(uniTargets, (std::vector<int>{start, end, start, end, start, end, capping, end, capping}));
        EXPECT_EQ(w.app.counters.CarriageScans - scans, 2 * 4);
        // The controller was told to spit at capping + 2 mm (opcode 46, sub-command 6).
        std::ifstream opcodes(here / "record" / "QVHC1-opcodes.txt");
        int spits = 0;
        for (std::string line; std::getline(opcodes, line);) {
            std::istringstream in(line);
            int words[8] = {};
            for (int& v : words) in >> v;
            if (words[0] == 46 && words[6] == 6) {
                EXPECT_EQ(words[1], capping + XMm(2));
                ++spits;
            }
        }
        EXPECT_EQ(spits, 1);
        machine_test::Parameters::Set("InkSupply.Spitting.OnPrintEnable", 0);
    }

    {
        SCOPED_TRACE("a level-split job: each level printed as two drop rows over two passes");
        const std::filesystem::path index = here / "record" / "QVHC1-swathes.txt";
        std::vector<std::string> before;
        {
            std::ifstream in(index);
            for (std::string line; std::getline(in, line);) before.push_back(line);
        }
        j.direction = 1;
        j.passes = 2;
        j.advances[kIndexInputBits] = 4;
        j.advances[kIndexLevelCode] = 7;
        j.height = nozzles + 60;
        ASSERT_TRUE(JOB_StartWith(j, nullptr));
        ASSERT_EQ(Job.modeText[0], 'C') << Job.modeText;
        ASSERT_EQ(Job.interlace, 1);
        ASSERT_GE(Job.totalSwathes, 3);
        const int swathesC = Job.totalSwathes;
        std::ofstream(here / "split.json")
            << "{\"colours\":" << kColours << ",\"family\":\"C\",\"passes\":" << Job.passes
            << ",\"interlace\":" << Job.interlace << ",\"width\":" << Job.width << ",\"print_width\":" << Job.printWidth
            << ",\"head_line_width\":" << Job.headLineWidth << ",\"level_code\":" << Job.advances[kIndexLevelCode]
            << ",\"input_bits\":" << Job.advances[kIndexInputBits] << ",\"sub_passes\":" << Job.subPassCount
            << ",\"line_length\":" << Job.lineLength << ",\"advances\":[" << Job.advances[0] << "," << Job.advances[1]
            << "]}";
        ProduceLevels(j.height, here);
        EXPECT_TRUE(JOB_End()) << ::testing::PrintToString(w.app.Errors());
        // The swathes of this job alone, in a record folder of their own.
        const std::filesystem::path split = here / "record_split";
        std::filesystem::create_directories(split);
        {
            std::ifstream in(index);
            std::ofstream out(split / "QVHC1-swathes.txt");
            int n = 0, lines = 0;
            for (std::string line; std::getline(in, line); ++n) {
                if (n < static_cast<int>(before.size())) continue;
                out << line << '\n';
                ++lines;
                const std::string file = line.substr(line.find_last_of(' ') + 1);
                std::filesystem::copy_file(here / "record" / file, split / file,
                                           std::filesystem::copy_options::overwrite_existing);
            }
            EXPECT_EQ(lines, kColours * swathesC);
        }
        const auto pictures = qvtest::run("/usr/bin/python3 " QV_SOURCE_DIR "/sim/dravmaster/swathes_to_png.py " +
                                          split.string() + " --out " + (here / "pictures_split").string() + " 2>&1");
        ASSERT_EQ(pictures.exitCode, 0) << pictures.output;
        {
            std::ofstream(here / "check_split.py") << kSplitChecker;
        }
        const auto check = qvtest::run("/usr/bin/python3 " + (here / "check_split.py").string() + " " + here.string() +
                                       " " QV_SOURCE_DIR " 2>&1");
        EXPECT_EQ(check.exitCode, 0) << check.output;
    }

    ::unsetenv("QV_DRAVMASTER_RECORD");
    HEAD_SetState(0);
    EndControllerProcesses();
    CTRL_EnterLocalMode(false);
    SetTimeScale(1);
    ClearJobHeader();
    EXPECT_EQ(CTRL_Init(0), 1);
}
