// The machine's web data read while the program's exit stops the machine: clients on 127.0.0.1 ask without pause
// for the documents and the page that read the program's machine object and its units, before, during and after
// the stop that frees them. Every request is answered, with the machine's values while it runs and without them
// once it is gone; under ThreadSanitizer (scripts/check-threads) no request reads what the stop freed. A request
// held in the middle of its read shows that a stop waits for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfdrv.h"
#include "http_test_util.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_run.h"
#include "machine/machine_use.h"
#include "machine_fixture.h"
#include "network/machine_web/machine_data.h"
#include "network/web/pdo_monitor_pages.h"
#include "scoped_hook.h"

namespace {

using namespace webtest;

// The machine's I/O module on the virtual bus: one input PDO with a door bit; counts its own end.
class StopIoModule : public QVFdrv {
public:
    explicit StopIoModule(std::atomic<int>& freed) : freed_(freed) {
        SetName("IoModule");
        node = FieldBus::CreateNode("IoModule", "virtual_can:", this);
        node->AddRxPDO(&input, 0, 0);
        static const IO_MAP_ROW rows[] = {
            {qvfdrv::kMapTitle, "Inputs"}, {qvfdrv::kMapInputPdo + 0, nullptr}, {1, "Door"}, {0, nullptr},
        };
        SetIoNames(rows, sizeof rows);
    }
    ~StopIoModule() override { ++freed_; }
    std::uint64_t input = 0;

private:
    std::atomic<int>& freed_;
};

// An answer whose status is 200 and whose body is as long as its header says.
bool answered(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    const auto length = reply.find("Content-Length: ");
    return reply.rfind("HTTP/1.1 200 ", 0) == 0 && end != std::string::npos && length != std::string::npos &&
           reply.size() - end - 4 == std::strtoul(reply.c_str() + length + 16, nullptr, 10);
}

class MachineStopWeb : public MachineFixture {
protected:
    std::atomic<int> unitsFreed{0};

    void SetUp() override {
        MachineFixture::SetUp();
        FieldBus::DeleteNodes();
        FieldBus::ClearError();
        MachineCreate();
        PLOTTER& machine = Plotter();
        auto* io = new StopIoModule(unitsFreed);
        io->input = 1;  // the door bit, before the loop reads it
        machine.IoModule = io;
        machine.AddDevice(io);
        // Two inks in use, the second's tank low: the ink usage document reads the tank from the machine.
        for (int c = 0; c < 2; ++c) {
            ColumnInks[c].inUse = true;
            ColumnInks[c].colourIndex = static_cast<std::uint8_t>(c + 1);
        }
        machine.Ink.InkTankLow[1] = 1;
        machine.startDelayMs = 0;
        machine.periodSelector = 2;
        ASSERT_TRUE(machine.StartLoop());
    }
    void TearDown() override {
        MachineDestroy();
        // The stop closed the loans and asked any start to end; a later test of this process begins without both.
        MachineOpenLoans();
        StartupAbortRequest = false;
        FieldBus::AbortStart(false);
        FieldBus::DeleteNodes();
        MachineFixture::TearDown();
    }
};

// A request of the case table: a path, further header lines, and a text its answer holds while the machine runs.
struct Case {
    std::string path;
    std::string header;   // beyond the request line and the host
    std::string running;  // in the answer while the machine runs
};

// What the answers to one case's requests showed, before and after the stop returned.
struct Tally {
    std::atomic<int> shownBefore{0}, shownAfter{0}, emptyAfter{0}, failed{0};
    std::string failure;  // the first answer that was not one, written by its client alone
};

// Clients ask for each case without pause on keep-alive sockets; once each has shown the machine's values three
// times the stop runs, and the clients go on until each has three answers after it.
std::vector<Tally> requestsThrough(int port, const std::vector<Case>& cases, const std::function<void()>& stop) {
    std::vector<Tally> tallies(cases.size());
    // Relaxed: it sorts the answers without ordering the server's later requests after the stop for ThreadSanitizer,
    // so that one reading the machine regardless stays unordered with the stop's frees and is reported.
    std::atomic<bool> stopped{false};
    std::vector<std::jthread> clients;
    for (std::size_t n = 0; n < cases.size(); ++n)
        clients.emplace_back([&, n](std::stop_token end) {
            const Case& c = cases[n];
            Tally& t = tallies[n];
            const std::string request = "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.header + "\r\n";
            int s = qvtest::connectTo(port);
            while (!end.stop_requested()) {
                // Asked once the stop had returned: the stop is over for the whole request.
                const bool after = stopped.load(std::memory_order_relaxed);
                const std::string reply = s >= 0 && qvtest::sendAll(s, request) ? qvtest::readResponse(s) : "";
                if (!answered(reply)) {
                    if (t.failed++ == 0) t.failure = reply;
                    if (s >= 0) ::close(s);
                    s = qvtest::connectTo(port);
                    continue;
                }
                const bool shown = reply.find(c.running) != std::string::npos;
                if (!after) t.shownBefore += shown;
                else ++(shown ? t.shownAfter : t.emptyAfter);
            }
            if (s >= 0) ::close(s);
        });
    const auto each = [&](auto enough) {
        return qvtest::eventually([&] {
            for (const Tally& t : tallies)
                if (!enough(t)) return false;
            return true;
        });
    };
    EXPECT_TRUE(each([](const Tally& t) { return t.shownBefore >= 3; })) << "the machine's values never shown";
    stop();
    stopped.store(true, std::memory_order_relaxed);
    EXPECT_TRUE(each([](const Tally& t) { return t.emptyAfter + t.shownAfter >= 3; }));
    for (std::jthread& client : clients) client.request_stop();
    clients.clear();
    for (std::size_t n = 0; n < cases.size(); ++n)
        EXPECT_EQ(tallies[n].failed.load(), 0) << cases[n].path << ": " << tallies[n].failure;
    return tallies;
}

// The documents and the page that read the machine's devices (the PDO monitor's bus node and its I/O map, the
// loop's figures, the device list).
const std::vector<Case> kDeviceReaders = {
    {"/json/pdo_monitor?id=0", "", "RX1: 0x"},
    {"/json/auto_monitor", "", "\"pair\""},
    // qv4:pw4, the level-4 account of the fixture.
    {"/log.html", "Authorization: Basic cXY0OnB3NA==\r\n", "pdo_monitor?id=0"},
};

TEST_F(MachineStopWeb, RequestsThroughTheStopAreAnsweredAndReadNothingItFreed) {
    std::vector<Case> cases = {{"/json/inkusage", "", "\"LowLevel\": true"}};
    cases.insert(cases.end(), kDeviceReaders.begin(), kDeviceReaders.end());
    const std::vector<Tally> tallies = requestsThrough(port, cases, [&] {
        MachineStop(0);
        EXPECT_EQ(unitsFreed.load(), 1) << "the stop kept the units instead of freeing them";
    });
    for (std::size_t n = 0; n < cases.size(); ++n)
        EXPECT_EQ(tallies[n].shownAfter.load(), 0) << cases[n].path << " shows the machine after it was freed";
}

// A restart's stop of the loop (CTRL_Init 3: the loop's end releases the bus nodes and empties the device table)
// while the device readers ask: every request is answered, none after the stop shows a device, and none reads what
// the loop's end released.
TEST_F(MachineStopWeb, RequestsThroughTheLoopsStopAreAnsweredAndReadNothingItReleased) {
    const std::vector<Tally> tallies = requestsThrough(port, kDeviceReaders, [] { EXPECT_EQ(CTRL_Init(3), 1); });
    for (std::size_t n = 0; n < kDeviceReaders.size(); ++n)
        EXPECT_EQ(tallies[n].shownAfter.load(), 0) << kDeviceReaders[n].path << " shows a device of the stopped loop";
    EXPECT_EQ(unitsFreed.load(), 0);
}

// Holds a request in the middle of its read of the machine (machineweb::hooks::ReadingMachine), at the n-th such
// read (from 1) of the requests, until it is let go.
class HeldRead {
public:
    explicit HeldRead(int n) : n_(n), hook_(machineweb::hooks::ReadingMachine, [this] { hold(); }) {}
    ~HeldRead() { LetGo(); }

    bool Held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return taken_; });
    }
    void LetGo() {
        {
            std::lock_guard lock(mutex_);
            letGo_ = true;
        }
        changed_.notify_all();
    }

private:
    void hold() {
        std::unique_lock lock(mutex_);
        if (taken_ || ++reads_ < n_) return;
        taken_ = true;
        changed_.notify_all();
        // Bounded, so that a test that fails before letting go still ends.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return letGo_; });
    }

    const int n_;
    int reads_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool taken_ = false, letGo_ = false;
    // Last: taken out first, once the request held is let go.
    qvtest::ScopedHook<void()> hook_;
};

// One request on its own connection: the whole answer.
std::string askOnce(int port, const Case& c) {
    const int s = qvtest::connectTo(port);
    if (s < 0) return {};
    const std::string request = "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.header + "\r\n";
    const std::string reply = qvtest::sendAll(s, request) ? qvtest::readResponse(s) : "";
    ::close(s);
    return reply;
}

std::string replyBody(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// A request held inside its loan of the machine, in the middle of its read, while a stop runs: the program's stop
// (it frees the units and the machine object) or the loop's (CTRL_Init 3: it releases the bus nodes and the device
// table).
struct HeldCase {
    const char* what;
    Case request;
    bool programStop;  // MachineStop, else CTRL_Init(3)
    int heldRead;      // the request's read held: the n-th (each ink's level is a read of its own)
};
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.what; }

// The I/O module's input PDO as the monitor shows it, the door bit set.
constexpr const char* kDoorWord = "RX1: 0x0000000000000001";

class MachineStopWebHeld : public MachineStopWeb, public ::testing::WithParamInterface<HeldCase> {};

// How long the stop is seen to wait while the request is held; a stop that does not wait ends well within it.
constexpr auto kStopSeenWaiting = std::chrono::milliseconds(500);

// The stop waits for the request, the request answers whole with the machine's values as they were before the
// stop, and only then does the stop go on: the units freed, the device table emptied, nothing shown afterwards.
TEST_P(MachineStopWebHeld, TheStopWaitsForTheRequestThatReadsTheMachine) {
    const HeldCase& c = GetParam();
    // Once the loop has published its first cycle's values.
    std::string before;
    ASSERT_TRUE(qvtest::eventually([&] {
        before = askOnce(port, c.request);
        return answered(before) && before.find(c.request.running) != std::string::npos;
    })) << before;

    std::string reply;
    {
        // The request is let go before its answer and the stop are waited for, whatever fails.
        std::future<std::string> request;
        std::future<void> stop;
        HeldRead held(c.heldRead);
        request = std::async(std::launch::async, [&] { return askOnce(port, c.request); });
        ASSERT_TRUE(held.Held()) << "the request never read the machine";
        stop = std::async(std::launch::async, [&] {
            if (c.programStop) MachineStop(0);
            else EXPECT_EQ(CTRL_Init(3), 1);
        });
        EXPECT_TRUE(stop.wait_for(kStopSeenWaiting) == std::future_status::timeout)
            << "the stop went on under the request's read";
        EXPECT_EQ(unitsFreed.load(), 0);
        EXPECT_EQ(PdoMonitorDevice(0), Plotter().IoModule) << "the device table was emptied under the request";
        const std::vector<std::string> users = MachineUsers();
        EXPECT_NE(std::find(users.begin(), users.end(), machineweb::kWebMachineUser), users.end());
        held.LetGo();
        ASSERT_TRUE(request.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
        reply = request.get();
        ASSERT_TRUE(stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
    }
    EXPECT_TRUE(answered(reply)) << reply;
    EXPECT_EQ(replyBody(reply), replyBody(before));
    EXPECT_EQ(unitsFreed.load(), c.programStop ? 1 : 0);
    EXPECT_EQ(PdoMonitorDevice(0), nullptr);
    const std::string after = askOnce(port, c.request);
    EXPECT_TRUE(answered(after)) << after;
    EXPECT_EQ(after.find(c.request.running), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MachineStopWebHeld,
    ::testing::Values(
        HeldCase{"PdoDocumentThroughTheProgramsStop", {"/json/pdo_monitor?id=0", "", kDoorWord}, true, 1},
        HeldCase{"PdoDocumentThroughTheLoopsStop", {"/json/pdo_monitor?id=0", "", kDoorWord}, false, 1},
        // qv4:pw4, the level-4 account of the fixture.
        HeldCase{"PdoPageThroughTheProgramsStop",
                 {"/pdo_monitor?id=0", "Authorization: Basic cXY0OnB3NA==\r\n", kDoorWord}, true, 1},
        // The second ink's, whose tank is low.
        HeldCase{"InkUsageThroughTheProgramsStop", {"/json/inkusage", "", "\"LowLevel\": true"}, true, 2}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.what); });

}  // namespace
