// Test prints on the wired belt machine of model 12: the controller programs started by the heads' own start-up
// record every swathe, rebuilt into pictures and probed with Pillow (the print-engine tests' probes); the
// carriage, the capping and the print start followed on the machine's own timeline while a series is aborted.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/data/head_records.h"
#include "frameworklib/core/hooks/call_log.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "printengine/head_init.h"
#include "printengine/head_job.h"
#include "printengine/job_abort.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_modes.h"
#include "printengine/scaled_time.h"
#include "printengine/test_prints.h"
#include "printengine/test_prints_alignment.h"
#include "scoped_hook.h"
#include "sim/devices/flexi.h"
#include "wired_fixture.h"
#include "wired_printing.h"

namespace {

using namespace printengine;
using namespace std::chrono_literals;

constexpr int kColours = 3;

std::mutex startsMutex;
std::vector<std::string> starts;
bool recordStart(void* arg) {
    {
        std::lock_guard lock(startsMutex);
        starts.emplace_back(Job.name);
    }
    return HEAD_StartJob(arg);
}
std::vector<std::string> Starts() {
    std::lock_guard lock(startsMutex);
    return starts;
}

// The machine as it moves: the carriage's encoder, its height (the capping), the print start, and whether a
// job runs, sampled every few milliseconds.
class Timeline {
public:
    struct Sample {
        int x, z;
        double printStart;
        int jobState;
    };
    explicit Timeline(PLOTTER& machine) : machine_(machine), thread_([this] { run(); }) {}
    ~Timeline() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Sample> Samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    void run() {
        while (!stop_) {
            const Sample s{machine_.XImage.Position, machine_.ZImage.Position, ParmValue(kPrintStartKey),
                           JobState.load()};
            {
                std::lock_guard lock(mutex_);
                samples_.push_back(s);
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    PLOTTER& machine_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Sample> samples_;
    std::thread thread_;
};

// Lines of the record's swathe index of a controller: the swathes it received.
int SwathesRecorded(const std::filesystem::path& record) {
    std::ifstream in(record / "QVHC1-swathes.txt");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

}  // namespace

TEST(TestPrintsWired, Model12PicturesFeedAndAbortedSeries) {
    if (wired_test::RanInPrivateNetwork()) return;
    if (!wired_printing::OwnShm()) GTEST_SKIP() << "no /dev/shm of the test's own";
    wired_printing::PrintingBelt w;
    wired_printing::StartHeads(w, kColours);
    if (HasFatalFailure()) return;
    const std::filesystem::path here = std::filesystem::current_path(), record = here / "record";
    ResetPrintModes();
    PRINTMODE_Init();
    CTRL_EnterRemoteMode();
    qvtest::ScopedHook headStart(printengine::hooks::HeadStartJob, recordStart);
    HeadDpiX = 600;
    ASSERT_EQ(UsableNozzles.load(), 2558);

    // Runs a print on a thread of its own, bounded; then the swathes recorded rebuilt and probed.
    auto print = [&](void (*f)(int), int reference) {
        auto done = std::async(std::launch::async, f, reference);
        if (done.wait_for(180s) != std::future_status::ready) {
            JOB_Abort(0, 0, 0);
            done.wait();
            ADD_FAILURE() << "the print did not end";
        }
    };
    auto probe = [&](const std::string& what, int dx) {
        const auto png = qvtest::run("/usr/bin/python3 " QV_SOURCE_DIR "/sim/dravmaster/swathes_to_png.py " +
                                     record.string() + " --out " + (here / "pictures").string() +
                                     " --layout 1:1=0,1:2=1,1:3=2 --advances 2558 2>&1");
        ASSERT_EQ(png.exitCode, 0) << png.output;
        const auto r = qvtest::run("/usr/bin/python3 " QV_SOURCE_DIR "/tests/printengine/test_print_probes.py " + what +
                                   " folder=" + here.string() + " dx=" + std::to_string(dx) + " dy=0 2>&1");
        EXPECT_EQ(r.exitCode, 0) << r.output;
    };
    auto clear = [&] {
        std::filesystem::remove_all(record);
        std::filesystem::remove_all(here / "pictures");
        std::filesystem::create_directories(record);
        std::lock_guard lock(startsMutex);
        starts.clear();
    };
    const int margin = (HeadRowGap.load() + 528) * 600 / 2400 * 4;

    {
        SCOPED_TRACE("test draw, three columns");
        clear();
        print(TestPrint_TestDraw, 1);
        EXPECT_EQ(Starts(), std::vector<std::string>{"Test draw"});
        probe("test_draw columns=3 b=47 reference=1 band=2558", margin);
    }

    {
        SCOPED_TRACE("feeding test aborted in its second pass");
        clear();
        machine_test::Parameters::Set(kFeedStepKey, 5.0);
        std::atomic<int> fed{0};
        SetTestLineTap([&](const std::array<const std::uint8_t*, kTestCanvases>&, int) {
            if (++fed != 2558 + 100) return;
            EXPECT_TRUE(qvtest::eventually([&] { return SwathesRecorded(record) >= kColours; }, 60s));
            JOB_Abort(0, 0, 0);
        });
        qvf::CallLog calls;
        CTRL_SetCallLog(&calls);
        print(TestPrint_FeedingTest, 0);
        CTRL_SetCallLog(nullptr);
        SetTestLineTap({});
        EXPECT_LE(fed.load(), 2558 + 101) << "the print stops at its next check";
        EXPECT_EQ(Starts(), std::vector<std::string>{"Feeding test"});
        // D = 118 lines of 600 dpi: the feeds the machine was told, each D lines of the belt.
        const int counts = static_cast<int>(0.5 + 118 * ParmValue("Motion.Belt.EncoderResolution") / 600);
        int feeds = 0;
        for (const std::string& line : calls.Lines(std::string("CTRL_ExecuteCommand(CMD_Y_POSITION"))) {
            EXPECT_NE(line.find(std::to_string(counts)), std::string::npos) << line;
            ++feeds;
        }
        EXPECT_LE(feeds, 1);
        probe("feeding_step board=1 row=122 last=8", margin);
    }

    {
        SCOPED_TRACE("bidirection check series aborted in its second job");
        clear();
        const int capping = ParmInt("Motion.Carriage.CappingPosition");
        const int cappingZ = ParmInt("Motion.Carriage.CappingPositionZ");
        machine_test::Parameters::Set(kPrintStartKey, 7);
        // Passes of 100 mm: the series' lines are cut to the printing width.
        machine_test::Parameters::Set("Status.PrintWidth", 100);
        std::atomic<int> lines{0};
        SetTestLineTap([&](const std::array<const std::uint8_t*, kTestCanvases>&, int) {
            const int n = lines++;
            if (n == 0) machine_test::Parameters::Set(kPrintStartKey, 99);  // moved while the series runs
            if (n == 2 * 2558 + 10) JOB_Abort(0, 0, 0);
        });
        // The carriage's drive switches its power off as soon as nobody holds it: the park after the series must
        // hold it itself, whatever time passed since the job let it go.
        w.machine.XAxisUnit->Set("PowerTimeout", nullptr, 0);
        Timeline timeline(w.machine);
        qvtest::LogRingCapture log;
        print(TestPrint_BidirAlignmentCheck, 0);
        SetTestLineTap({});
        w.machine.XAxisUnit->Set("PowerTimeout", nullptr, 500);
        std::this_thread::sleep_for(50ms);
        const auto samples = timeline.Samples();
        EXPECT_EQ(Starts(), std::vector<std::string>(2, "Bidirection alignment check"));
        EXPECT_EQ(ParmValue(kPrintStartKey), 7);
        // On the timeline: the aborted job ends, then the carriage travels to the capping position and the
        // capping closes (the carriage height goes to its capping height).
        std::size_t ended = samples.size();
        for (std::size_t i = samples.size(); i-- > 0;)
            if (samples[i].jobState != kJobNone) {
                ended = i + 1;
                break;
            }
        ASSERT_LT(ended, samples.size());
        const auto& last = samples.back();
        EXPECT_LE(std::abs(last.x - capping), XMm(1.2)) << last.x << " vs " << capping;
        EXPECT_EQ(last.z, cappingZ);
        EXPECT_GT(std::abs(samples[ended].x - capping), XMm(10)) << "the carriage was away from capping at the end";
        bool atCapping = false;
        for (std::size_t i = ended; i < samples.size() && !atCapping; ++i)
            atCapping = std::abs(samples[i].x - capping) <= XMm(1.2) && samples[i].z == cappingZ;
        EXPECT_TRUE(atCapping);
        bool moved = false;
        for (const auto& s : samples) moved = moved || s.printStart == 99;
        EXPECT_TRUE(moved) << "the print start never changed while the series ran";
        machine_test::Parameters::Set("Status.PrintWidth", 1000);
        if (HasFailure())
            for (const auto& l : log.Lines()) std::fprintf(stderr, "%s\n", l.c_str());
    }

    ::unsetenv("QV_DRAVMASTER_RECORD");
    HEAD_SetState(0);
    EndControllerProcesses();
    CTRL_EnterLocalMode(false);
    SetTimeScale(1);
    ClearJobHeader();
    EXPECT_EQ(CTRL_Init(0), 1);
}
