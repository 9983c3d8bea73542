// The heads' side of a job against controller simulators: set-up, swathes, warm-up, stop and ink usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "heads_rig.h"
#include "job_fixture.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "netns.h"
#include "printengine/head_calls.h"
#include "printengine/head_channels.h"
#include "printengine/head_job.h"
#include "printengine/heads_cleaning.h"
#include "printengine/job_abort.h"
#include "printengine/job_start.h"
#include "app/data/media.h"
#include "app/parameters/value_holder_parameters.h"

using namespace engine_test;
using namespace printengine;

namespace {

constexpr int kLineBytes = 16;  // a head line of 64 2-bit pixels
constexpr int kNozzles = 2558;
constexpr int kSwatheBytes = kNozzles * kLineBytes;

// The job fields the heads read, as the job start leaves them (job state 2).
void PrepareJob(int totalSwathes, int direction = 0, int speedClass = 0, int flags = 0) {
    Job = JobHeader{};
    Job.width = Job.headLineWidth = 64;
    Job.height = 1000;
    Job.xResolution = Job.headXResolution = 600;
    Job.yResolution = 600;
    Job.totalSwathes = totalSwathes;
    Job.direction = direction;
    Job.speedClass = speedClass;
    Job.jobFlags = flags;
    JobFlags = flags;
    Job.levelMap[1] = 1;
    Job.levelMap[2] = 3;
    Job.levelMap[3] = 4;
    Job.advances[kIndexHeadBits] = 2;
    Job.advances[kIndexPasses] = 1;
    Job.interlace = 1;
    Job.swatheBytes = kSwatheBytes;
    JobState = kJobReceiving;
}

// colours x rows heads (colour c of row r on board c of controller r), inks on every colour.
struct JobRig : HeadsRig {
    JobRig(int controllers, int colours, int rows, std::vector<std::string> switches = {"-vk", "-simulator"}, int model = 12)
        : HeadsRig(controllers, std::move(switches), model) {
        Layout(colours, rows);
        Inks(colours);
    }
    // The simulators and the heads started; true when the heads are ready.
    bool Ready() { return StartSims() && Init() && HeadsState.load() == 3; }
    // Ready, and a job of the given swathes set up on the heads.
    bool StartJob(int totalSwathes, int direction = 0) {
        if (!Ready()) return false;
        PrepareJob(totalSwathes, direction);
        return HEAD_StartJob(nullptr);
    }
};

// The job aborted by the heads: the job's error, the one error raised, and the line that says why.
void ExpectAborted(EngineApp& app, const std::array<int, 4>& error, const qvtest::LogRingCapture& log,
                   const std::string& line) {
    EXPECT_EQ(JobState.load(), kJobAborting);
    EXPECT_EQ(JobErrorCode.load(), error[0]);
    EXPECT_EQ(app.Errors(), (std::vector<std::array<int, 4>>{error}));
    const auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
}

void EndJob() {
    JobState = kJobNone;
    ClearJobHeader();
}

std::vector<int> opcodes(const dravmaster::Controller& sim, std::initializer_list<int> skip = {12}) {
    std::vector<int> out;
    for (const auto& r : sim.OpcodeLog())
        if (std::find(skip.begin(), skip.end(), r.opcode) == skip.end()) out.push_back(r.opcode);
    return out;
}

std::vector<dravmaster::OpcodeRecord> records(const dravmaster::Controller& sim, int opcode) {
    std::vector<dravmaster::OpcodeRecord> out;
    for (const auto& r : sim.OpcodeLog())
        if (r.opcode == opcode) out.push_back(r);
    return out;
}

// A named shared-memory section as the pipeline makes one, filled with the given bytes; unlinked when done.
class Section {
public:
    Section(std::string name, const std::string& bytes) : name_(std::move(name)), size_(bytes.size()) {
        const int fd = shm_open(("/" + name_).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        if (fd < 0) return;
        if (ftruncate(fd, static_cast<off_t>(size_)) == 0) {
            void* v = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (v != MAP_FAILED) view_ = static_cast<std::uint8_t*>(v);
        }
        close(fd);
        if (view_) std::memcpy(view_, bytes.data(), size_);
    }
    ~Section() {
        if (view_) munmap(view_, size_);
        shm_unlink(("/" + name_).c_str());
    }
    const char* name() const { return name_.c_str(); }
    const std::uint8_t* data() const { return view_; }
    bool ok() const { return view_ != nullptr; }

private:
    std::string name_;
    std::size_t size_;
    std::uint8_t* view_ = nullptr;
};

std::string bytesOf(const dravmaster::SwatheRecord& r) { return std::string(r.bytes.begin(), r.bytes.end()); }

}  // namespace

TEST(HeadJobTables, EncoderRatioPositionWordThresholdAndXt) {
    struct Ratio {
        double res;
        int x;
        int multiply, divide, offset;
        double speed;
    };
    for (const Ratio& c : {Ratio{3600, 600, 1, 6, 0, 600}, Ratio{3600, 300, 1, 12, 6, 300},
                           Ratio{2540, 600, 241, 1020, 0, 2540.0 * 241 / 1020}}) {
        SCOPED_TRACE(c.res);
        const EncoderRatio r = ComputeEncoderRatio(c.res, c.x);
        EXPECT_EQ(r.multiply, c.multiply);
        EXPECT_EQ(r.divide, c.divide);
        EXPECT_EQ(r.passOffset, c.offset);
        EXPECT_DOUBLE_EQ(r.speed, c.speed);
    }
    EXPECT_NEAR(ComputeEncoderRatio(2540, 600).speed, 600.137, 0.001);
    // Bad input gives a usable ratio, never a division by zero.
    EXPECT_EQ(ComputeEncoderRatio(1e9, 600).divide, ComputeEncoderRatio(1e9, 600).divide);
    EXPECT_GE(ComputeEncoderRatio(1e9, 600).multiply, 1);

    struct Word {
        std::int64_t position;
        bool reverse;
        std::uint32_t word;
    };
    for (const Word& c : {Word{5000 - 1200, true, 0x80000ED8u}, Word{3800, false, 0x00000ED8u},
                          Word{(1 << 24) + 5, false, 5u}, Word{-1, false, 0x00FFFFFFu},
                          Word{(std::int64_t{1} << 40) + 7, true, 0x80000007u}})
        EXPECT_EQ(SwathePosition(c.position, c.reverse), c.word) << c.position;

    EXPECT_EQ(StartThreshold(2, 0), 2);
    EXPECT_EQ(StartThreshold(9, 0), 3);
    EXPECT_EQ(StartThreshold(9, kJobHeadsConnectionTest), 10000);

    EXPECT_EQ(XtFor(0, 0).valueA, 10);
    EXPECT_EQ(XtFor(0, 1).valueA, 40);
    EXPECT_EQ(XtFor(0, 3).valueA, 40);
    EXPECT_STREQ(XtFor(0, 0).code, "6262");
    EXPECT_STREQ(XtFor(9, 0).code, "5151");
    EXPECT_EQ(XtFor(9, 0).valueB, 336);
    EXPECT_EQ(XtFor(1, 1).valueA, 40);
    EXPECT_EQ(XtFor(12, 1).valueA, 40);  // out of the table: the default row
    EXPECT_STREQ(XtFor(-3, 0).code, "6262");
}

// Two controllers, two colours on two rows: colour c of row r on board c of controller r.
TEST(HeadJob, StartJobTellsEveryControllerInOrder) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    JobRig rig(2, 2, 2);
    SetParm("HeadsParms.Color2Row1.StdSpeed.XT", 3);
    SetParm("HeadsParms.Color1Row2.StdSpeed.XT", 9);
    SetParm("HeadsParms.Color2Row2.HiSpeed.XT", 6);
    rig.sims[0]->SetSlots(5);
    rig.sims[1]->SetSlots(3);
    ASSERT_TRUE(rig.Ready());

    std::uint8_t override[kXtOverrideBytes] = {};
    override[0 * 16 + 0 * 2] = 2;  // colour 1 row 1, standard speed
    override[1 * 16 + 1 * 2] = 8;  // colour 2 row 2
    struct Case {
        const char* what;
        int speedClass, flags;
        const std::uint8_t* override;
        int xt[2][2];  // [colour][row]
        int slots, threshold;
    };
    const Case cases[] = {
        {"standard speed", 0, 0, nullptr, {{0, 9}, {3, 0}}, 2, 3},
        {"high speed", 1, 0, nullptr, {{0, 0}, {0, 6}}, 2, 3},
        {"override", 0, 0, override, {{2, 0}, {0, 8}}, 2, 3},
        {"connection test", 0, kJobHeadsConnectionTest, nullptr, {{0, 9}, {3, 0}}, 10000, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& s : rig.sims) s->ClearLog();
        PrepareJob(9, 1, c.speedClass, c.flags);
        ASSERT_TRUE(HEAD_StartJob(c.override));
        for (int k = 0; k < 2; ++k) {
            const auto& sim = *rig.sims[k];
            EXPECT_EQ(opcodes(sim), (std::vector<int>{4, 44, 44, 9, 6, 5, 22, 34, 13})) << k;
            const auto enable = records(sim, 4);
            ASSERT_EQ(enable.size(), 1u);
            EXPECT_EQ(enable[0].words[0], -1);
            EXPECT_EQ(enable[0].words[1], 0b11);
            const auto xt = records(sim, 44);
            ASSERT_EQ(xt.size(), 2u);
            for (int b = 0; b < 2; ++b) {
                const XtRow want = XtFor(c.xt[b][k], c.speedClass);
                EXPECT_EQ(xt[b].words[0], b);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(&xt[b].words[1]), 4), want.code);
                EXPECT_EQ(xt[b].words[2], want.valueA) << "colour " << b << " row " << k;
                EXPECT_EQ(xt[b].words[3], want.valueB);
            }
            const auto ratio = records(sim, 9)[0];
            EXPECT_EQ(ratio.words[0], 241);  // 2540 counts per inch to 600 dpi
            EXPECT_EQ(ratio.words[1], 1020);
            const auto levels = records(sim, 6)[0];
            EXPECT_EQ(std::vector<int>(levels.words, levels.words + 5), (std::vector<int>{0, 0, 1, 3, 4}));
            const auto five = records(sim, 5)[0];
            EXPECT_EQ(std::vector<int>(five.words, five.words + 5), (std::vector<int>{9, 64, 2, 600, 1}));
            EXPECT_EQ(records(sim, 22)[0].words[0], c.speedClass & 1 ? 30000 : 20000);
            EXPECT_EQ(records(sim, 13)[0].words[0], c.flags & kJobHeadsConnectionTest ? 1 : 0);
        }
        EXPECT_EQ(Job.headSwatheSlots, c.slots);  // the smaller answer, 3, less one
        EXPECT_EQ(Job.startThreshold, c.threshold);
        EXPECT_EQ(Job.slotTotal, 4 * c.threshold);
        EXPECT_NEAR(Job.jobSpeed, 600.137, 0.001);
        for (int col = 0; col < 2; ++col)
            for (int row = 0; row < 2; ++row) {
                EXPECT_EQ(JobBoardMap[col][row].controller, row);
                EXPECT_EQ(JobBoardMap[col][row].board, col);
            }
        EXPECT_EQ(JobBoardMap[2][0].controller, -1);
        EXPECT_EQ(JobPrintMask[0], 0b11);
        EXPECT_EQ(JobPrintMask[2], 0);
        EndJob();
    }

    // A disabled colour prints only in a test that keeps it and only where its board answered.
    ColumnInks[1].enabled = false;
    BoardState[1][1] = 1;
    PrepareJob(2);
    ASSERT_TRUE(HEAD_StartJob(nullptr));
    EXPECT_EQ(JobPrintMask[0], 0b01);
    EXPECT_EQ(Job.startThreshold, 2);
    PrepareJob(2, 0, 0, kJobKeepDisabledColours);
    ASSERT_TRUE(HEAD_StartJob(nullptr));
    EXPECT_EQ(JobPrintMask[0], 0b11);
    EXPECT_EQ(JobPrintMask[1], 0b01);
    EndJob();

    // What an aborted job left in the swathe semaphores is gone: the next job's first pass waits for its own
    // swathe and for the heads to print it.
    MachineSwatheSemaphore().Release(2);
    SwatheDoneSemaphore.Release(1);
    PrepareJob(2);
    ASSERT_TRUE(HEAD_StartJob(nullptr));
    EXPECT_EQ(MachineSwatheSemaphore().Count(), 0);
    EXPECT_EQ(SwatheDoneSemaphore.Count(), 0);
    EndJob();
}

// The delays against the formulas written again in Python, with reverse alignment off and on.
TEST(HeadJob, DelaysFollowTheFormulas) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    JobRig rig(2, 3, 2);
    SetPort(2, 1, 0);  // no head at colour 3 of row 2, yet its offset counts
    const int offsets[3][2] = {{0, 37}, {74, 111}, {148, 400}};
    const int forward[3][2] = {{15, -40}, {0, 333}, {-7, 0}};
    const int reverse[3][2] = {{-25, 0}, {90, -11}, {4, 0}};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 2; ++r) {
            char key[80];
            std::snprintf(key, sizeof key, "HeadsLayout.Color%dRow%d.Offset", c + 1, r + 1);
            SetParm(key, offsets[c][r]);
            std::snprintf(key, sizeof key, "HeadsAlignment.Color%dRow%d.ForwardAlignment", c + 1, r + 1);
            SetParm(key, forward[c][r]);
            std::snprintf(key, sizeof key, "HeadsAlignment.Color%dRow%d.ReverseAlignment", c + 1, r + 1);
            SetParm(key, reverse[c][r]);
        }
    SetParm("Motion.Carriage.PrintingPosition", 1234);
    SetParm("Status.PrintStart", 17);
    CurrentMediaRecord.bidirAlignment[0] = -37;  // the media preset's, speed class 0
    ASSERT_TRUE(rig.Ready());

    for (int res : {2540, 3600})
        for (int reverseAlignment : {0, 1}) {
            SCOPED_TRACE(std::to_string(res) + (reverseAlignment ? " reverse alignment" : ""));
            SetParm("Motion.Carriage.EncoderResolution", res);
            SetParm("HeadsAlignment.EnableReverseAlignment", reverseAlignment);
            PrepareJob(5);
            Job.width = Job.headLineWidth = 6400;
            Job.xOffset = 50;
            ASSERT_TRUE(HEAD_StartJob(nullptr));
            std::ostringstream in;
            in << "{\"res\":" << res << ",\"rx\":600,\"rev\":" << reverseAlignment << ",\"pp\":1234,\"ps\":17,\"xo\":50"
               << ",\"gap\":" << HeadRowGap.load() << ",\"w\":6400,\"corr\":-37,\"offsets\":[";
            std::string heads;
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 2; ++r) {
                    in << (c + r ? "," : "") << offsets[c][r];
                    if (c == 2 && r == 1) continue;
                    heads += std::string(heads.empty() ? "" : ",") + "{\"k\":" + std::to_string(r) + ",\"b\":" +
                             std::to_string(c) + ",\"o\":" + std::to_string(offsets[c][r]) + ",\"fa\":" +
                             std::to_string(forward[c][r]) + ",\"ra\":" + std::to_string(reverse[c][r]) + "}";
                }
            in << "],\"heads\":[" << heads << "]}";
            const auto py = qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/head_delays.py '" + in.str() + "'");
            ASSERT_EQ(py.exitCode, 0) << py.output;
            std::ostringstream got;
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 2; ++r) {
                    if (c == 2 && r == 1) continue;
                    got << r << ' ' << c << ' ' << HeadDelay[r][c].forward << ' ' << HeadDelay[r][c].reverse << '\n';
                }
            got << PrintDelayForward << ' ' << PrintDelayReverse << '\n';
            EXPECT_EQ(got.str(), py.output);
            EndJob();
        }
    // Job flag 0x0004 leaves the bidirectional correction out.
    SetParm("Motion.Carriage.EncoderResolution", 3600);
    PrepareJob(5);
    ASSERT_TRUE(HEAD_StartJob(nullptr));
    const int withCorrection = PrintDelayReverse;
    PrepareJob(5, 0, 0, kJobNoBidirAlignment);
    ASSERT_TRUE(HEAD_StartJob(nullptr));
    EXPECT_EQ(PrintDelayReverse - withCorrection, 37 * 3600 / 600 / 10);
    CurrentMediaRecord.bidirAlignment[0] = 0;
    EndJob();
}

// Virtual controllers: each swathe goes as its word and its section's name; the simulator copies the section.
// Two banks on one board keep each word with its data.
TEST(HeadJob, SharedMemorySwathesArriveWhole) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    JobRig rig(1, 2, 1);
    ASSERT_TRUE(rig.StartJob(40, 1));
    JobBoardMap[0][1] = JobBoardMap[0][0];  // a second bank served by board 1 of controller 1

    constexpr int kSwathes = 12;
    std::map<std::string, std::uint32_t> expected;  // bytes -> word
    std::vector<std::unique_ptr<Section>> sections;
    for (int bank = 0; bank < 2; ++bank)
        for (int s = 0; s < kSwathes; ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "KVRSW:0-%d-%d", bank, s);
            sections.push_back(std::make_unique<Section>(name, qvtest::randomBytes(kSwatheBytes, 100 * bank + s)));
            ASSERT_TRUE(sections.back()->ok());
            const bool rev = s & 1;
            const std::int64_t position = rev ? PrintDelayReverse - HeadDelay[0][0].reverse
                                              : PrintDelayForward + HeadDelay[0][0].forward;
            expected[qvtest::randomBytes(kSwatheBytes, 100 * bank + s)] = SwathePosition(position, rev);
        }
    std::thread banks[2];
    for (int bank = 0; bank < 2; ++bank)
        banks[bank] = std::thread([&, bank] {
            for (int s = 0; s < kSwathes; ++s) {
                const Section& sec = *sections[bank * kSwathes + s];
                EXPECT_EQ(HEAD_SendSwatheData(0, bank, s, sec.data(), sec.name()), 1);
            }
        });
    for (auto& t : banks) t.join();
    const auto got = rig.sims[0]->Swathes(0);
    ASSERT_EQ(got.size(), 2u * kSwathes);
    for (const auto& r : got) {
        auto it = expected.find(bytesOf(r));
        ASSERT_NE(it, expected.end()) << "swathe " << r.number << " is no section sent";
        EXPECT_EQ(r.word, it->second) << "swathe " << r.number;
        expected.erase(it);
    }
    EXPECT_TRUE(qvtest::eventually([] {
        std::lock_guard lock(SwatheCounterMutex);
        return SwathesAvailable[0][0] == 2 * kSwathes;
    }));

    // A board that never answered is not sent to: its swathe counts as held at once.
    BoardState[0][1] = 0;
    EXPECT_EQ(HEAD_SendSwatheData(1, 0, 0, sections[0]->data(), sections[0]->name()), 1);
    EXPECT_TRUE(rig.sims[0]->Swathes(1).empty());
    {
        std::lock_guard lock(SwatheCounterMutex);
        EXPECT_EQ(SwathesAvailable[0][1], 1);
    }
    // An aborted job does not wait for an acknowledge.
    rig.sims[0]->SetFaults(dravmaster::ParseFaults("noack"));
    JobState = kJobAborting;
    EXPECT_EQ(QVHC_SendSwathe(0, 0, 0, sections[0]->data(), sections[0]->name()), 1);
    EXPECT_TRUE(rig.app.Errors().empty());
    EndJob();
}

// Physical controllers (at their machine-network addresses): the word, then the swathe's bytes.
TEST(HeadJob, PhysicalSwathesArriveWhole) {
    QVTEST_IN_PRIVATE_NAMESPACE("1.1.1.1/32", "1.1.2.1/32");
    JobRig rig(0, 2, 1, {}, 2);
    rig.sims.push_back(std::make_unique<dravmaster::Controller>(dravmaster::PhysicalOptions(1)));
    ASSERT_TRUE(rig.Ready());
    PrepareJob(6);
    ASSERT_TRUE(HEAD_StartJob(nullptr));
    rig.app.Switches({"-dump_swathe=2"});  // the second column's sends are logged
    qvtest::LogRingCapture log;
    for (int s = 0; s < 3; ++s)
        for (int c = 0; c < 2; ++c) {
            const std::string bytes = qvtest::randomBytes(kSwatheBytes, 10 * s + c);
            EXPECT_EQ(HEAD_SendSwatheData(c, 0, s, bytes.data(), nullptr), 1);
        }
    for (int b = 0; b < 2; ++b) {
        // Nothing waits for a physical board's acknowledge: the bytes may still be on their way.
        ASSERT_TRUE(qvtest::eventually([&] { return rig.sims[0]->Swathes(b).size() == 3; }));
        const auto got = rig.sims[0]->Swathes(b);
        for (int s = 0; s < 3; ++s) {
            EXPECT_EQ(bytesOf(got[s]), qvtest::randomBytes(kSwatheBytes, 10 * s + b)) << s;
            EXPECT_EQ(got[s].word, SwathePosition(PrintDelayForward + HeadDelay[0][b].forward, false));
        }
    }
    const auto texts = log.Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("===DataSent(0,1, "); }), 3);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("===DataSent(0,0, "); }), 0);
    // Three swathes held everywhere: the third reaches the start threshold.
    EXPECT_TRUE(qvtest::eventually([] {
        std::lock_guard lock(SwatheCounterMutex);
        return SwathesAvailableEverywhere == 3;
    }));
    EndJob();
}

TEST(HeadJob, StartPrintingWaitsForWarmHeads) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    JobRig rig(1, 2, 1);
    SetParm("InkSupply.Color1.TargetTemperature", 40);
    SetParm("InkSupply.Color2.TargetTemperature", 45);
    rig.sims[0]->SetWarmStep(200);  // 2 degrees per 20 ms
    ASSERT_TRUE(rig.Ready());

    // Warming: 2 -> 4 while the heads warm, 5 once they are; opcode 42 with 2000, then 15000.
    PrepareJob(3);
    ASSERT_TRUE(HEAD_StartJob(nullptr));
    rig.sims[0]->ClearLog();
    std::vector<int> states;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching) {
            const int s = JobState.load();
            if (states.empty() || states.back() != s) states.push_back(s);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_TRUE(StartPrinting());
    watching = false;
    watcher.join();
    if (states.back() != JobState.load()) states.push_back(JobState.load());
    if (states.front() == kJobReceiving) states.erase(states.begin());
    EXPECT_EQ(states, (std::vector<int>{kJobHeating, kJobPrinting})) << states.size();
    EXPECT_GE(HeadTemperatures[11].load(), 3900);
    EXPECT_GE(HeadTemperatures[12].load(), 4400);
    auto values42 = [&] {
        std::vector<int> v;
        for (const auto& r : records(*rig.sims[0], 42)) v.push_back(r.words[0]);
        return v;
    };
    EXPECT_EQ(values42(), (std::vector<int>{2000, 15000}));
    EndJob();

    // Cold heads and an abort: 15000, false, the abort stays.
    rig.sims[0]->SetFaults(dravmaster::ParseFaults("cold"));
    HEAD_ApplyBoardValues(0);
    ASSERT_TRUE(qvtest::eventually([] { return HeadTemperatures[11].load() < 3900; }));
    rig.sims[0]->ClearLog();
    PrepareJob(3);
    std::thread aborter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        JOB_Abort(0, 0, 0);
    });
    EXPECT_FALSE(StartPrinting());
    aborter.join();
    EXPECT_EQ(JobState.load(), kJobAborting);
    EXPECT_EQ(values42(), (std::vector<int>{2000, 15000}));
    // An abort already pending: no wait at all.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(StartPrinting());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(rig.app.Errors().empty());
    EndJob();

    // Cold heads past the limit (10 minutes, here 2 s): error 226 with the first cold position, the job aborted.
    qvtest::LogRingCapture log;
    PrepareJob(3);
    SetTimeScale(300);
    EXPECT_FALSE(StartPrinting());
    SetTimeScale(5);
    ExpectAborted(rig.app, {226, 4, 11, 0}, log, "StartPrinting: heads still cold after 600 s: 11 12");
    EndJob();
}

TEST(HeadJob, StopPrintingAndHeaters) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    JobRig rig(1, 2, 1);
    ColumnInks[1].enabled = false;
    SetParm("InkSupply.Color1.TargetTemperature", 41.5);
    ASSERT_TRUE(rig.Ready());

    rig.sims[0]->ClearLog();
    HeadHeaterCountdown = 77;
    HEAD_ApplyBoardValues(1);
    EXPECT_EQ(HeadHeaterCountdown.load(), 0);
    auto setPoints = records(*rig.sims[0], 12);
    ASSERT_EQ(setPoints.size(), 2u);
    EXPECT_EQ(setPoints[0].words[0], 0);
    EXPECT_EQ(setPoints[0].words[1], 4150);
    EXPECT_EQ(setPoints[1].words[1], 0);  // a disabled colour is not heated

    struct Case {
        int minutes, flags;
        int countdown, stopWord;
    };
    for (const Case& c : {Case{5, 0, 3000, 1}, Case{0, 2, 10, 0}}) {
        SCOPED_TRACE(c.minutes);
        SetParm("Settings.HeadsHeaterTimeout", c.minutes);
        JobFlags = c.flags;
        rig.sims[0]->ClearLog();
        EXPECT_EQ(StopPrinting(), 1);
        EXPECT_EQ(HeadHeaterCountdown.load(), c.countdown);
        EXPECT_EQ(opcodes(*rig.sims[0]), (std::vector<int>{4, 15}));
        EXPECT_EQ(records(*rig.sims[0], 4)[0].words[0], 0);
        EXPECT_EQ(records(*rig.sims[0], 15)[0].words[0], c.stopWord);
    }
    // The controllers still answer in step.
    EXPECT_EQ(QVHC_Command11(0, 2), 4002);
    JobFlags = 0;
}

// Each pass printed (opcode 32) prints the oldest swathe of every board that holds one: a 2 from each.
TEST(HeadJob, PassPrintedAcknowledgesTheHeldSwathes) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    JobRig rig(1, 2, 1);
    ASSERT_TRUE(rig.StartJob(4));
    Section section("KVRSW:0-0-0", qvtest::randomBytes(kSwatheBytes, 1));
    for (auto [column, swathe] : {std::pair{0, 0}, {0, 1}, {1, 0}})
        ASSERT_EQ(HEAD_SendSwatheData(column, 0, swathe, section.data(), section.name()), 1);
    EXPECT_EQ(rig.sims[0]->Held(0), 2);
    EXPECT_EQ(rig.sims[0]->Held(1), 1);
    auto done = [](int b) {
        std::lock_guard lock(SwatheCounterMutex);
        return SwathesDone[0][b];
    };
    struct Step {
        int done0, done1, everywhere;
    };
    for (const Step& step : {Step{1, 1, 1}, Step{2, 1, 1}, Step{2, 1, 1}}) {
        QVHC_Command32();
        EXPECT_TRUE(qvtest::eventually([&] { return done(0) == step.done0 && done(1) == step.done1; }))
            << done(0) << " " << done(1);
        std::lock_guard lock(SwatheCounterMutex);
        EXPECT_EQ(SwathesDoneEverywhere, step.everywhere);
    }
    EXPECT_EQ(rig.sims[0]->Held(0), 0);
    EndJob();
}

// A controller without swathe memory: the job cannot start on the heads and ends aborted with 224.
TEST(HeadJob, ZeroSlotsAbortTheJob) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    JobRig rig(1, 1, 1);
    ASSERT_TRUE(rig.Ready());
    job_test::Layout(12, 1, 1);
    struct Case {
        const char* faults;
        int slots, state;
        std::vector<std::array<int, 4>> errors;
        int status;  // of the stored record after the job's end
    };
    const Case cases[] = {
        {"", 7, kJobReceiving, {}, 2},  // the simulator holds 8 swathes; the job ends short of its lines
        {"noslots", 0, kJobAborting, {{224, 0, 0, 0}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        rig.sims[0]->SetFaults(dravmaster::ParseFaults(c.faults));
        rig.app.ClearErrors();
        ASSERT_TRUE(JOB_StartWith(job_test::Rip(600, 100, 600, 600, 1, 3), nullptr));
        EXPECT_EQ(Job.headSwatheSlots, c.slots);
        EXPECT_EQ(JobState.load(), c.state);
        EXPECT_EQ(rig.app.Errors(), c.errors);
        EXPECT_FALSE(JOB_End());
        const auto stored = StoredPrintJobs();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].Status, c.status);
        EXPECT_EQ(stored[0].Error[0], c.errors.empty() ? 0 : 224);
        ClearMemoryRecords();
    }
    ResetPrintModes();
}

// A section never acknowledged within 60 s (here a fraction of it): 224 with the board, the job aborted.
TEST(HeadJob, UnacknowledgedSectionAbortsTheJob) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    JobRig rig(1, 2, 1);
    ASSERT_TRUE(rig.StartJob(4));
    rig.sims[0]->SetFaults(dravmaster::ParseFaults("noack"));
    Section section("KVRSW:1-0-0", qvtest::randomBytes(kSwatheBytes, 3));
    qvtest::LogRingCapture log;
    SetTimeScale(600);
    EXPECT_EQ(QVHC_SendSwathe(0, 1, 0, section.data(), section.name()), 0);
    SetTimeScale(5);
    EXPECT_EQ(rig.sims[0]->Swathes(1).size(), 1u);  // taken, never acknowledged
    ExpectAborted(rig.app, {224, 1, 2, 0}, log, "ShmAck[0][1] timeout");
    EndJob();
}

// The ink the boards count is the ink of the pictures rebuilt from what they received.
TEST(HeadJob, InkUsageIsTheInkOfThePictures) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    qvtest::TempDir record, pictures;
    setenv("QV_DRAVMASTER_RECORD", record.str().c_str(), 1);
    JobRig rig(1, 2, 1);
    unsetenv("QV_DRAVMASTER_RECORD");
    ASSERT_TRUE(rig.StartJob(4));
    for (int s = 0; s < 2; ++s)
        for (int c = 0; c < 2; ++c) {
            char name[32];
            std::snprintf(name, sizeof name, "KVRSW:%d-0-%d", c, s);
            Section section(name, qvtest::randomBytes(kSwatheBytes, 7 * s + c));
            ASSERT_EQ(HEAD_SendSwatheData(c, 0, s, section.data(), section.name()), 1);
        }
    JobRecord.Inks[0].Soft = 2;
    JobRecord.Inks[1].Strong = 1;
    // In the simulator program nothing is read.
    HEAD_ReadInkUsage();
    EXPECT_EQ(JobRecord.Inks[0].ToPrint, 0.0f);
    rig.app.Switches({"-vk"});
    HEAD_ReadInkUsage();

    const auto py = qvtest::run("/usr/bin/python3 " QV_SOURCE_DIR "/sim/dravmaster/swathes_to_png.py " + record.str() +
                                " --out " + pictures.str() + " --ink --layout 1:1=0,1:2=1 --advances 1000");
    ASSERT_EQ(py.exitCode, 0) << py.output;
    std::istringstream lines(py.output);
    int rows = 0;
    for (int k, b, c1, c2, c3, c4; lines >> k >> b >> c1 >> c2 >> c3 >> c4;) {
        double ml;
        lines >> ml;
        ASSERT_TRUE(k == 1 && (b == 1 || b == 2)) << py.output;
        EXPECT_EQ(c2, 0);  // the level map 1, 3, 4 never fires size 2
        EXPECT_EQ(c1 + c3 + c4, rig.sims[0]->Drops(b - 1, 1) + rig.sims[0]->Drops(b - 1, 3) + rig.sims[0]->Drops(b - 1, 4));
        EXPECT_NEAR(JobRecord.Inks[b - 1].ToPrint, ml, ml * 1e-6);
        EXPECT_GT(ml, 0);
        ++rows;
    }
    EXPECT_EQ(rows, 2);
    EXPECT_FLOAT_EQ(JobRecord.Inks[0].ToClean, 2 * 1.0f);  // two soft cleanings of 1 ml
    EXPECT_FLOAT_EQ(JobRecord.Inks[1].ToClean, 5.0f);       // one strong purge of 5 ml
    // The pictures: one per board and swathe, rows from the section's end, and one per channel.
    const auto check = qvtest::run(
        "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + (pictures / "QVHC1-B1-S0001.png").string() +
        "'); print(im.size[0], im.size[1], im.getpixel((0, 0))); im = Image.open('" + (pictures / "channel1.png").string() +
        "'); print(im.size[0], im.size[1])\"");
    const std::string data = qvtest::randomBytes(kSwatheBytes, 7);
    const int last = static_cast<std::uint8_t>(data[(kNozzles - 1) * kLineBytes]) >> 6;
    EXPECT_EQ(check.output, "64 2558 " + std::to_string(255 - 85 * last) + "\n64 3558\n");
    EndJob();
}

// Cleanings counted while the ink is read: each section that writes a colour's cleaning share takes it from the
// record's counts as they stand, so the record's share always matches its counts (also as the job's end stores
// it), and no cleaning counted between the read of the counters and the write is left out.
TEST(HeadJob, CleaningsCountedWhileTheInkIsReadAreInItsShare) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    JobRig rig(1, 2, 1, {"-vk"});
    ASSERT_TRUE(rig.StartJob(4));
    const double usage[3] = {ParmValue("InkSupply.Cleaning.SoftCleanInkUsage"),
                             ParmValue("InkSupply.Cleaning.CleanigInkUsage"),
                             ParmValue("InkSupply.Cleaning.StrongPurgeInkUsage")};
    const auto share = [&](const PrintJobInk& ink) {
        return static_cast<float>(ink.Soft * usage[0] + ink.Normal * usage[1] + ink.Strong * usage[2]);
    };
    HeadsCleaning cleaning;
    const std::uint8_t selected[8] = {1, 1};
    cleaning.SetSelection(selected);
    constexpr int kReads = 300;
    std::atomic<int> reads{0};
    std::thread reader([&] {
        for (int i = 0; i < kReads; ++i) {
            HEAD_ReadInkUsage();
            ++reads;
        }
    });
    int counted = 0, left = 0;
    // Counts until the reader has made its reads.
    for (; reads < kReads; ++counted) {
        cleaning.CountCleaning(counted % 3);
        const PrintJobRecord r = CurrentJobRecord();
        for (int c = 0; c < 2; ++c) left += r.Inks[c].ToClean != share(r.Inks[c]) ? 1 : 0;
    }
    reader.join();
    const PrintJobRecord r = CurrentJobRecord();
    for (int c = 0; c < 2; ++c) EXPECT_EQ(r.Inks[c].ToClean, share(r.Inks[c])) << c;
    EXPECT_EQ(left, 0) << "a cleaning share written without the cleanings counted before it, of " << counted;
    EndJob();
}

// Model 8 with two heads per colour: the ink of column 7 - x is the ink of colour x too.
TEST(HeadJob, ModelEightFoldsTheSecondHeadsInk) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    JobRig rig(1, 8, 1, {"-vk", "-simulator"}, 8);
    SetParm("HeadsLayout.NumberOfColors", 4);
    SetParm("HeadsLayout.NumberOfHeads", 2);
    ASSERT_TRUE(rig.StartJob(4));
    ASSERT_EQ(ColumnCount.load(), 8);
    for (int c = 0; c < 8; ++c) {
        char name[32];
        std::snprintf(name, sizeof name, "KVRSW:%d-0-0", c);
        Section section(name, qvtest::randomBytes(4096 * (c + 1), 50 + c));
        ASSERT_EQ(HEAD_SendSwatheData(c, 0, 0, section.data(), section.name()), 1);
    }
    rig.app.Switches({"-vk"});
    HEAD_ReadInkUsage();
    auto own = [&](int board) {
        static constexpr double kPicolitres[] = {4, 7, 12, 18};
        double ml = 0;
        for (int size = 1; size <= 4; ++size) ml += kPicolitres[size - 1] * rig.sims[0]->Drops(board, size) / 1e9;
        return ml;
    };
    for (int c = 0; c < 8; ++c) {
        const double want = c < 4 ? own(c) + own(7 - c) : own(c);
        EXPECT_NEAR(JobRecord.Inks[c].ToPrint, want, want * 1e-6) << c;
    }
    EndJob();
}

// A colour's cleaning share is the same whichever writes it last, the cleaning's count or the read of the boards'
// ink: on model 8 with two heads per colour both fold the second head's cleanings (column 7 - x) into colour x's,
// on other models a column keeps its own.
TEST(HeadJob, TheCleaningShareIsTheSameWhicheverWritesIt) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    struct Case {
        const char* what;
        int model, colours, heads;
        bool folded;
    };
    const Case cases[] = {
        {"model 8, two heads per colour", 8, 4, 2, true},
        {"model 12", 12, 8, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobRig rig(1, 8, 1, {"-vk", "-simulator"}, c.model);
        SetParm("HeadsLayout.NumberOfColors", c.colours);
        SetParm("HeadsLayout.NumberOfHeads", c.heads);
        ASSERT_TRUE(rig.StartJob(4));
        ASSERT_EQ(ColumnCount.load(), 8);
        rig.app.Switches({"-vk"});
        // A soft and a strong cleaning of column 1 and of its second head's column 6.
        const double own = ParmValue("InkSupply.Cleaning.SoftCleanInkUsage") +
                           ParmValue("InkSupply.Cleaning.StrongPurgeInkUsage");
        HeadsCleaning cleaning;
        const std::uint8_t selected[8] = {0, 1, 0, 0, 0, 0, 1, 0};
        cleaning.SetSelection(selected);
        cleaning.CountCleaning(0);
        cleaning.CountCleaning(2);
        const PrintJobRecord counted = CurrentJobRecord();
        HEAD_ReadInkUsage();
        const PrintJobRecord read = CurrentJobRecord();
        for (int column = 0; column < 8; ++column) {
            const double want = column == 6 ? own : column == 1 ? (c.folded ? 2 * own : own) : 0;
            EXPECT_FLOAT_EQ(counted.Inks[column].ToClean, static_cast<float>(want)) << "counted, column " << column;
            EXPECT_FLOAT_EQ(read.Inks[column].ToClean, static_cast<float>(want)) << "read, column " << column;
        }
        EndJob();
    }
}
