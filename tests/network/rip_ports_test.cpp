// The RIP ports on their own numbers, inside the test's private network: a Python RIP streams jobs to the data
// port, a Python client asks the discovery responder, and the ports start, restart and stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "../printengine/job_fixture.h"
#include "netns.h"
#include "network/http/qvfhttp.h"
#include "network/rip/data_port_session.h"
#include "network/rip/netw_port_registry.h"
#include "network/rip/netw_ports.h"
#include "network/rip/netw_settings.h"
#include "sim/rip/rip_simulator.h"
#include "test_util.h"

namespace {
using namespace std::chrono_literals;
using printengine::LinesReceived;

JobHeader startedJob{};
std::atomic<int> jobsStarted{0};
bool recordStart(void*) {
    startedJob = Job;
    ++jobsStarted;
    return true;
}

bool connects(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

std::string client(const std::string& arguments) {
    return std::string("python3 ") + QV_TEST_DIR + "/rip_client.py 9100 " + arguments;
}

// The machine as the data port sees it: remote mode is a switch of the test.
class RipPorts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QV_NETNS_INSIDE")) return;
        app_ = std::make_unique<engine_test::EngineApp>(std::vector<std::string>{"-dump_rawripdata"}, false, [] {
            job_test::JobApp::declare();
            NETW_DeclareSettings();
        });
        printengine::SetTimeScale(50);
        job_test::Layout(0, 2, 1);
        rip::SetMachineLink({[this] { return remote_.load(); }, [] { return true; }, {}});
        // The ports are under test, not the motion: the job's motion set-up is left out.
        printengine::hooks::HeadStartJob.Install(recordStart);
        printengine::hooks::ControlStartJob.Install([] { return true; });
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.str());
    }
    void TearDown() override {
        if (!app_) return;
        NETW_Stop();
        QVFhttp::Stop();
        std::filesystem::current_path(previous_);
        printengine::hooks::HeadStartJob.Install({});
        printengine::hooks::ControlStartJob.Install({});
        rip::SetMachineLink({});
        job_test::Finish();
        printengine::SetTimeScale(1);
    }
    bool hasError(int code, int value) {
        for (const auto& e : app_->Errors())
            if (e[0] == code && e[1] == value) return true;
        return false;
    }
    std::unique_ptr<engine_test::EngineApp> app_;
    std::atomic<bool> remote_{true};
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
};

TEST_F(RipPorts, JobsStreamedByARip) {
    QVTEST_IN_PRIVATE_NETWORK();
    NETW_Start();
    const std::string hold = dir_.str() + "/hold", sent = dir_.str() + "/sent.prn";
    std::thread rip([&] { qvtest::run(client(sent + " --rows 3 --channels 2 --hold " + hold)); });
    // All rows in: the job's values and each channel's lines in the rings.
    ASSERT_TRUE(qvtest::eventually([] { return jobsStarted > 0 && LinesReceived() >= static_cast<std::uint32_t>(Job.preload + 3); }));
    EXPECT_GE(startedJob.width, 600);  // the job start may round the width up
    EXPECT_EQ(startedJob.height, 3);
    EXPECT_EQ(startedJob.xResolution, 600);
    EXPECT_EQ(startedJob.yResolution, 600);
    EXPECT_EQ(startedJob.passes, 1);
    EXPECT_EQ(startedJob.advances[printengine::kIndexLevelCode], 3);
    EXPECT_STREQ(startedJob.name, "cloth_1234567.prn");
    EXPECT_EQ(startedJob.xOffset, 11u);
    EXPECT_EQ(startedJob.firstFeedOffset, 22u);
    EXPECT_EQ(std::vector<int>(startedJob.hTable, startedJob.hTable + 8), (std::vector<int>{1, 2, 3, 4, 1, 1, 1, 1}));
    EXPECT_STREQ(startedJob.uuid, "4f1c2a7e-0000-4000-8000-00000000abcd");
    EXPECT_TRUE(NETW_IsRipConnected());
    const int length = Job.lineLength, sentLength = (600 + 64) * 2 / 8;
    ASSERT_GE(length, sentLength);
    for (int c = 0; c < 2; ++c) {
        const std::uint8_t* base = JOB_GetLineSlot(c) - (LinesReceived() % Job.ringDepth) * length;
        for (int r = 0; r < 3; ++r) {
            const std::uint8_t* line = base + ((Job.preload + r) % Job.ringDepth) * length;
            for (int i = 0; i < sentLength; ++i)
                ASSERT_EQ(line[i], (r * 7 + c * 31 + i) % 251 + 1) << "channel " << c << " row " << r << " byte " << i;
        }
    }
    // The RIP's next bytes end the job on the port's thread: the test's reads of the job come before them.
    qvtest::passSocketHandOver();
    qvtest::writeFile(hold, "");
    rip.join();
    // 'E' ends the job and the port closes; the raw dump holds every byte as sent.
    ASSERT_TRUE(qvtest::eventually([] { return JobState == 0 && !NETW_IsRipConnected(); }));
    EXPECT_EQ(qvtest::readFile("RIP_raw_data.prn"), qvtest::readFile(sent));

    // The next connection is served.
    EXPECT_EQ(qvtest::run(client(sent + " --rows 5 --channels 2")).exitCode, 0);
    ASSERT_TRUE(qvtest::eventually([] { return jobsStarted == 2 && JobState == 0; }));
    EXPECT_EQ(startedJob.height, 5);
    EXPECT_EQ(qvtest::readFile("RIP_raw_data.prn"), qvtest::readFile(sent));
}

TEST_F(RipPorts, LocalModeOrDisabledPortLeavesTheRipUnread) {
    QVTEST_IN_PRIVATE_NETWORK();
    NETW_Start();
    const std::string sent = dir_.str() + "/sent.prn";
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        const int before = jobsStarted;
        remote_ = disabled;
        NETW_SetDataPortEnabled(!disabled);
        std::thread rip([&] { qvtest::run(client(sent + " --rows 2")); });
        ASSERT_TRUE(qvtest::eventually([] { return NETW_IsRipConnected(); }));
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(jobsStarted, before);
        EXPECT_FALSE(std::filesystem::exists("RIP_raw_data.prn") && std::filesystem::file_size("RIP_raw_data.prn") > 0 && disabled == false && before == 0);
        remote_ = true;
        NETW_SetDataPortEnabled(true);
        rip.join();
        ASSERT_TRUE(qvtest::eventually([&] { return jobsStarted == before + 1 && JobState == 0; }));
    }
}

TEST_F(RipPorts, StopEndsAConnectedRip) {
    QVTEST_IN_PRIVATE_NETWORK();
    NETW_Start();
    const std::string hold = dir_.str() + "/hold", sent = dir_.str() + "/sent.prn";
    std::thread rip([&] { qvtest::run(client(sent + " --rows 2 --hold " + hold)); });
    ASSERT_TRUE(qvtest::eventually([] { return jobsStarted > 0 && LinesReceived() >= static_cast<std::uint32_t>(Job.preload + 2); }));
    const auto begin = std::chrono::steady_clock::now();
    // The stop ends the job on the port's thread: the test's reads of the job come before it.
    qvtest::passSocketHandOver();
    NETW_Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 6s);
    EXPECT_FALSE(NETW_IsRipConnected());
    EXPECT_EQ(JobState.load(), 0);  // the job was aborted and ended
    EXPECT_FALSE(connects(kDataPort));
    qvtest::writeFile(hold, "");
    rip.join();
}

TEST_F(RipPorts, StartTwiceAndATakenStatusPort) {
    QVTEST_IN_PRIVATE_NETWORK();
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kStatusPort);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    NETW_Start();
    EXPECT_TRUE(hasError(kErrorStatusPort, 0));
    EXPECT_FALSE(hasError(kErrorDataPort, 0));
    EXPECT_FALSE(hasError(kErrorControlPort, 0));
    EXPECT_TRUE(connects(kDataPort));
    EXPECT_TRUE(connects(kControlPort));
    ::close(taken);
    app_->ClearErrors();
    // Again: the listeners close and open anew on the same numbers, now with the status port too.
    NETW_Start();
    EXPECT_TRUE(app_->Errors().empty());
    EXPECT_TRUE(connects(kDataPort));
    EXPECT_TRUE(connects(kStatusPort));
    EXPECT_TRUE(connects(kControlPort));
    EXPECT_TRUE(connects(kHttpPort));
    // The previous data-port thread has gone: a RIP is still served.
    EXPECT_EQ(qvtest::run(client(dir_.str() + "/sent.prn --rows 1")).exitCode, 0);
    ASSERT_TRUE(qvtest::eventually([] { return jobsStarted == 1 && JobState == 0; }));
}

TEST_F(RipPorts, DiscoveryResponder) {
    QVTEST_IN_PRIVATE_NETWORK();
    QVFparm::Find(kNetworkAddressKey)->SetText("10.20.30.40", false);
    NETW_Start();
    const auto hex = [](const std::string& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string h;
        for (unsigned char b : bytes) h += {digits[b >> 4], digits[b & 15]};
        return h;
    };
    const std::string request = std::string("DARedav\0WhoRU\0", 14);
    const std::string answerHead = std::string("DARedav\0HereIM\0", 15);
    struct Case {
        const char* name;
        std::string datagram;
        std::string answer;  // hex, or "none"
    };
    const std::string address = "10.20.30.40";
    const std::string full = request + std::string(2, 'q') + std::string(48, 'z');
    const Case cases[] = {
        {"64 bytes", full,
         hex(answerHead + "q" + address + std::string(1, '\0') + std::string(48 - address.size() - 1, 'z'))},
        {"20 bytes: the rest zero", request + "abcdef",
         hex(answerHead + "b" + address + std::string(48 - address.size(), '\0'))},
        {"100 bytes: the first 64 taken", full + std::string(36, 'w'),
         hex(answerHead + "q" + address + std::string(1, '\0') + std::string(48 - address.size() - 1, 'z'))},
        {"one byte", "D", "none"},
        {"wrong magic", std::string("DARedaw\0WhoRU\0", 14) + std::string(50, '\0'), "none"},
        {"another question", std::string("DARedav\0WhoAU\0", 14) + std::string(50, '\0'), "none"},
        {"WhoRU without its zero", std::string("DARedav\0WhoRU", 13), "none"},
    };
    // One client for all cases (and a last good one after the bad ones): Python starts slowly on a busy machine.
    std::string command = std::string("python3 ") + QV_TEST_DIR + "/discovery_client.py 1";
    for (const Case& c : cases) command += " " + hex(c.datagram);
    command += " " + hex(full);
    std::istringstream answers(qvtest::run(command).output);
    std::string answer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(std::getline(answers, answer));
        EXPECT_EQ(answer, c.answer);
    }
    ASSERT_TRUE(std::getline(answers, answer));
    EXPECT_EQ(answer.size(), 128u);
}
}  // namespace

namespace {
TEST_F(RipPorts, FaultsFromTheRipSimulator) {
    QVTEST_IN_PRIVATE_NETWORK();
    NETW_Start();
    ripsim::RipOptions options;
    options.job.rows = 4;
    const auto stream = [&](ripsim::RipFault fault) {
        options.fault = fault;
        options.faultRow = 1;
        return ripsim::RunRip("127.0.0.1", kDataPort, options);
    };
    // Garbage between rows: command errors, the job still ends normally.
    ASSERT_GT(stream(ripsim::RipFault::Garbage), 0);
    ASSERT_TRUE(qvtest::eventually([] { return jobsStarted == 1 && JobState == 0 && !NETW_IsRipConnected(); }));
    EXPECT_TRUE(hasError(rip::kErrorRipCommand, rip::kCommandNotX));
    // Closing in the middle of a line aborts the job; the next RIP is served.
    stream(ripsim::RipFault::CloseMidLine);
    ASSERT_TRUE(qvtest::eventually([] { return jobsStarted == 2 && JobState == 0 && !NETW_IsRipConnected(); }));
    // A stall longer than nothing: the port waits and the job completes.
    options.stall = std::chrono::milliseconds(300);
    ASSERT_GT(stream(ripsim::RipFault::Stall), 0);
    ASSERT_TRUE(qvtest::eventually([] { return jobsStarted == 3 && JobState == 0; }));

    // A test print holds the job: the RIP's lines are read past (the stream stays in step), nothing of the test
    // print is ended by the RIP's end frame, and once it is over the next RIP job prints.
    ASSERT_TRUE(JOB_StartTestJob("test", 600, 100, 600, 600, 0, 1, 0));
    ASSERT_GT(stream(ripsim::RipFault::None), 0);
    ASSERT_TRUE(qvtest::eventually([] { return !NETW_IsRipConnected(); }));
    EXPECT_EQ(JobState.load(), printengine::kJobReceiving);
    EXPECT_STREQ(Job.name, "test");
    job_test::Finish();
    ASSERT_GT(stream(ripsim::RipFault::None), 0);
    ASSERT_TRUE(qvtest::eventually([] { return jobsStarted == 5 && JobState == 0; }));
    EXPECT_STREQ(startedJob.name, "sim_job");

    // The other order: a RIP job runs, a test print is refused.
    options.rowsPerSecond = 10;
    std::thread rip([&] { stream(ripsim::RipFault::None); });
    ASSERT_TRUE(qvtest::eventually([] { return jobsStarted == 6; }));
    EXPECT_FALSE(JOB_StartTestJob("test", 600, 100, 600, 600, 0, 1, 0));
    rip.join();
    ASSERT_TRUE(qvtest::eventually([] { return JobState == 0; }));
}
}  // namespace

// The simulator's rows carry the bytes a receiver checks against, for short and 3.2 m lines of 2 and 4 bits.
TEST(RipSimulator, RowsCarryTheirLineBytes) {
    struct Case {
        int width, bits;
    };
    for (const Case c : {Case{1, 2}, Case{600, 4}, Case{75590, 2}, Case{75590, 4}}) {
        SCOPED_TRACE(c.width * 10 + c.bits);
        ripsim::RipJob job;
        job.width = c.width;
        job.inputBits = c.bits;
        job.channels = 4;
        job.rows = 260;  // past the bytes' period of 251 rows' offsets
        const std::vector<std::uint8_t> stream = ripsim::JobStream(job);
        const int n = ripsim::LineBytes(job);
        std::size_t at = ripsim::JobHead(job).size();
        int wrong = 0;
        for (int row = 0; row < job.rows; ++row) {
            for (int channel = 0; channel < job.channels; ++channel, at += n) {
                ASSERT_EQ(stream.at(at + 1), 'D');
                at += 8;  // the 'D' frame
                for (int i = 0; i < n; ++i) wrong += stream.at(at + i) != ripsim::LineByte(row, channel, i);
            }
            ASSERT_EQ(stream.at(at + 1), 'L');
            at += 4;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(at + ripsim::JobEnd().size(), stream.size());
    }
}
