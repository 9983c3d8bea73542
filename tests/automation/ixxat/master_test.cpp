/*
 * Drives the CAN master against simulated nodes and checks start, PDO and SDO traffic,
 * emergencies, monitoring failures, board retries and the release of the master library. The
 * fixture gives each test a working directory with links to the libraries and registers the master
 * with FieldBus. Tests add nodes through addNode, which ties a device to a NodeIo whose variables
 * the PDOs fill and read, and then call FieldBus::Start. FieldBus state is static, so nodes,
 * latched error, clock and guard time have to be put back between tests. Results that arrive from
 * other threads are awaited with eventually.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/ixxat/ixxat_master.h"
#include "co_node.h"
#include "corelib/qv.h"
#include "recording_app.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kMasterDir = fs::path(QV_BINARY_DIR) / "platform/canopen_master";
std::atomic<int> g_retrySleeps{0};
// Adding to the atomic yields the new value, so the first call returns 1010, the next 1020, and
// two threads asking at once get different times.
std::time_t fakeNow() {
    static std::atomic<std::time_t> t{1000};
    return t += 10;  // every look at the clock is past the restart delay
}
void fakeSleep(std::uint32_t) {}

using qvtest::eventually;

// Process data of one node. AddRxPDO and AddTxPDO get the addresses of in and out, so an entry
// must stay in place until FieldBus::DeleteNodes has removed the device that refers to it.
struct NodeIo {
    ACC_DEV* dev = nullptr;
    std::uint64_t in = 0;
    std::uint64_t out = 0;
};

class MasterTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qv::initialize(0));
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        ::setenv("QV_CANBUS_DIR", dir_.str().c_str(), 1);
        for (const char* file : {"cop40un6.so", "XatCOP50-64.so", "XatCOP60-64.so"})
            fs::create_symlink(kMasterDir / file, dir_ / file);
        // A name with 64 and no COP6 in the path selects generation 5, hence XatCOP50-64.so in the
        // tests that look at the loaded library.
        XAT_SetProgramPath((dir_ / "ORUfw64").string());
        XAT_SetRetrySleep([](std::uint32_t) { ++g_retrySleeps; });
        FieldBus::SetClock(fakeNow, fakeSleep);
        FieldBus::DeleteNodes();
        FieldBus::ResetError();  // an error latched by an earlier test in this process
        XAT_Register();
    }
    // The bus is stopped before its nodes go, and the library is released after both. The old
    // working directory comes back before dir_ is destroyed with the fixture, so the process is
    // not left standing in it.
    void TearDown() override {
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::SetClock(nullptr, nullptr);
        XAT_ReleaseLibrary();
        app_.reset();
        fs::current_path(previous_);
    }
    void useSwitches(std::vector<std::string> switches) { app_ = std::make_unique<RecordingApp>(switches); }

    // Registers a device on the line and maps one PDO each way. References into io_ stay valid
    // while further nodes are inserted, since a std::map does not move its elements.
    NodeIo& addNode(const char* name, int id, std::uint8_t flags) {
        auto& io = io_[id];
        io.dev = FieldBus::CreateNode(name, ("ixxat_can:" + std::to_string(id)).c_str(), nullptr);
        EXPECT_NE(io.dev, nullptr);
        io.dev->nodeFlags = flags;
        // The node number is added to these base identifiers: node 5 is received on 0x185, and
        // node 6 is sent 0x206.
        io.dev->AddRxPDO(&io.in, 0x180, 0);
        io.dev->AddTxPDO(&io.out, 0x200);
        return io;
    }
    // The latched error, taken from the manager.
    static fieldbus::LatchedError latched() { return FieldBus::GetError(); }

    // Makes the next count calls of the named library entry return result. It reaches into the
    // loaded library through its exported CopSim_InjectResult, so a start must have loaded that
    // library before.
    void injectFor(int generation, const char* entry, std::uint16_t result, int count) {
        const char* file = generation == 4 ? "cop40un6.so" : generation == 5 ? "XatCOP50-64.so" : "XatCOP60-64.so";
        // RTLD_NOLOAD yields a handle just for a library already in the process; the dlclose below
        // gives back the reference it adds.
        void* lib = dlopen((dir_ / file).c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        auto fn = reinterpret_cast<void (*)(const char*, std::uint16_t, std::int32_t)>(dlsym(lib, "CopSim_InjectResult"));
        ASSERT_NE(fn, nullptr);
        fn(entry, result, count);
        dlclose(lib);
    }

    qvtest::TempDir dir_;
    fs::path previous_;
    std::unique_ptr<RecordingApp> app_;
    std::map<int, NodeIo> io_;
};

}  // namespace

TEST(CopGeneration, ChosenFromTheProgramPath) {
    struct Case {
        const char* path;
        int generation;
    };
    // COP6 in a folder name gives 6 in either case of letters and even without 64 in the program
    // name, 64 alone gives 5, neither gives 4, and an empty path gives 0.
    const Case cases[] = {
        {"/opt/printer/ORUfw64", 5},       {"/opt/COP6/ORUfw64", 6}, {"C:\\Printer\\ORUFW64.EXE", 5},
        {"/opt/printer/Cop6Tools/ORUfw", 6}, {"/opt/printer/ORUfw", 4}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(XAT_SelectCopVersionFor(c.path), c.generation) << c.path;
}

// Heartbeat and guarded nodes are added, get their monitoring objects, start, and exchange PDOs and emergencies.
TEST_F(MasterTest, NodesStartAndExchangePdosThroughTheLine) {
    struct Case {
        bool noGuarding;
        std::uint32_t producer, consumer, guard, life;
    };
    // 0x007F03E8 holds the watched node 0x7F (127) in the upper word and 0x03E8 = 1000 ms in the
    // lower one, twice the 500 ms at which the node produces. Guarding allows 500 ms x 4 = 2000
    // ms. With -no_guarding the four values read 0.
    const Case cases[] = {{false, 500, 0x007F03E8, 500, 4}, {true, 0, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noGuarding ? "-no_guarding" : "monitored");
        useSwitches(c.noGuarding ? std::vector<std::string>{"-no_guarding"} : std::vector<std::string>{});
        xattest::CoNode hb("can0", 5), guarded("can0", 6);
        ASSERT_TRUE(hb.isOpen() && guarded.isOpen());
        NodeIo& a = addNode("Dryer", 5, accdev::kNodeHeartbeat | accdev::kNodeWaitBootUp);
        NodeIo& b = addNode("Pump", 6, accdev::kNodeGuarded);

        ASSERT_TRUE(FieldBus::Start(nullptr)) << latched().code;
        EXPECT_EQ(hb.object(0x1017, 0), c.producer);
        EXPECT_EQ(hb.object(0x1016, 1), c.consumer);
        EXPECT_EQ(guarded.object(0x100C, 0), c.guard);
        EXPECT_EQ(guarded.object(0x100D, 0), c.life);
        EXPECT_FALSE(hb.hasObject(0x100C, 0));
        EXPECT_EQ(hb.nmtResets(), 1);  // the boot-up wait resets its communication
        EXPECT_TRUE(a.dev->bootUpSeen.load());
        EXPECT_TRUE(eventually([&] { return hb.state() == 0x05 && guarded.state() == 0x05; }));
        EXPECT_TRUE(a.dev->IsConnected() && b.dev->IsConnected());

        hb.sendPdo(0x185, 0x1122334455667788ULL);
        // ReceivePDOs belongs inside the poll: the frame arrives in its own time, and a.in changes
        // when a later call copies it out.
        EXPECT_TRUE(eventually([&] {
            FieldBus::ReceivePDOs();
            return a.in == 0x1122334455667788ULL;
        }));
        EXPECT_GE(a.dev->pdosReceived, 1u);  // counted for the loop's statistics
        b.out = 0xCAFE;
        FieldBus::SendPDOs();
        EXPECT_TRUE(eventually([&] {
            auto v = guarded.received(0x206);
            return !v.empty() && v.back() == 0xCAFE;
        }));

        const std::uint8_t data[5] = {1, 2, 3, 4, 5};
        guarded.sendEmergency(0x8130, 0x11, data);
        EXPECT_TRUE(eventually([&] { return b.dev->lastEmergencyCount.load() == 1; }));
        EXPECT_EQ(b.dev->LastEmergency().code, 0x8130);
        EXPECT_EQ(b.dev->LastEmergency().reg, 0x11);
        EXPECT_EQ(0, std::memcmp(b.dev->LastEmergency().data, data, 5));
        EXPECT_EQ(latched().code, 0);

        // The next case uses node numbers 5 and 6 again. The devices go first, as their PDOs point
        // into io_.
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        io_.clear();
    }
}

// A node that goes silent is reported by the monitoring it was added with, and loses its connection.
TEST_F(MasterTest, SilentNodeRaisesItsMonitoringError) {
    struct Case {
        std::uint8_t flags;
        int code;
    };
    const Case cases[] = {{accdev::kNodeHeartbeat, fieldbus::ErrHeartbeat}, {accdev::kNodeGuarded, fieldbus::ErrNodeGuarding}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        FieldBus::guardTime = 100;
        xattest::CoNode node("can0", 9);
        NodeIo& io = addNode("Fan", 9, c.flags);
        ASSERT_TRUE(FieldBus::Start(nullptr)) << latched().code;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(latched().code, 0);
        node.silence();
        ASSERT_TRUE(eventually([] { return latched().code != 0; }));
        EXPECT_EQ(latched().code, c.code);
        EXPECT_EQ(latched().value2, 9);
        EXPECT_TRUE(eventually([&] { return !io.dev->IsConnected(); }));
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        io_.clear();
        FieldBus::guardTime = 0;
    }
}

// The fatal stop of a silent node runs on the library's own handler thread: a release of the library from there
// frees the board but keeps the library loaded, for the unload waits for that very thread; the next release
// from another thread unloads it.
TEST_F(MasterTest, LibraryReleasedFromItsHandlerIsUnloadedByTheNextRelease) {
    const fs::path library = dir_ / "XatCOP50-64.so";
    // Probes without loading. The handle from a successful probe is closed at once, or the probe
    // itself would keep the library in the process.
    auto loaded = [&] {
        void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (lib) dlclose(lib);
        return lib != nullptr;
    };
    // The third hook releases the library when the bus is stopped, which puts XAT_ReleaseLibrary
    // on the handler thread once the node is lost.
    FieldBus::SetIxxatHooks(&XAT_StartIXXAT, &XAT_StopIXXATNodes, [] { XAT_ReleaseLibrary(); });
    FieldBus::guardTime = 100;
    xattest::CoNode node("can0", 9);
    addNode("Fan", 9, accdev::kNodeHeartbeat);
    ASSERT_TRUE(FieldBus::Start(nullptr)) << latched().code;
    EXPECT_TRUE(loaded());
    node.silence();
    ASSERT_TRUE(eventually([] { return latched().code != 0 && XAT_BoardHandle() == 0; }));
    EXPECT_EQ(latched().code, fieldbus::ErrHeartbeat);
    EXPECT_TRUE(loaded());
    XAT_ReleaseLibrary();
    EXPECT_FALSE(loaded());
    FieldBus::guardTime = 0;
}

// Start failures raise the error of their step and leave the start false.
TEST_F(MasterTest, StartFailuresRaiseTheErrorOfTheirStep) {
    // No node answers on id 7: the search decides, after the boot-up wait gave up quietly.
    addNode("Ghost", 7, accdev::kNodeGuarded | accdev::kNodeWaitBootUp);
    EXPECT_FALSE(FieldBus::Start(nullptr));
    EXPECT_EQ(latched().code, 407);
    EXPECT_EQ(latched().value2, 7);
    EXPECT_FALSE(io_[7].dev->IsConnected());
}

TEST_F(MasterTest, BoardRetriedThirtyTimesOneSecondApart) {
    struct Case {
        int failures;
        bool starts;
        int sleeps;
    };
    // Thirty attempts have 29 pauses between them: after 29 failures the thirtieth attempt
    // succeeds, after 30 failures the start gives up, both with 29 sleeps.
    const Case cases[] = {{29, true, 29}, {30, false, 29}};  // no pause after the last attempt
    xattest::CoNode node("can0", 5);
    addNode("Dryer", 5, accdev::kNodeHeartbeat);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        ASSERT_TRUE(FieldBus::Start(nullptr));  // loads the library
        FieldBus::Stop();
        g_retrySleeps = 0;
        injectFor(5, "COP_InitBoard", 11, c.failures);
        EXPECT_EQ(FieldBus::Start(nullptr), c.starts);
        EXPECT_EQ(g_retrySleeps.load(), c.sleeps);
        if (!c.starts) {
            EXPECT_EQ(latched().code, fieldbus::ErrInitFailure);
            EXPECT_EQ(latched().value1, 11);
        }
        FieldBus::Stop();
    }
}

// A receive ring that nobody empties keeps its unread entries: the newest are dropped and 425 comes once.
TEST_F(MasterTest, FullReceiveRingDropsNewEntriesAndReportsOnce) {
    xattest::CoNode node("can0", 5);
    NodeIo& io = addNode("Dryer", 5, accdev::kNodeHeartbeat);
    ASSERT_TRUE(FieldBus::Start(nullptr));
    const std::uint64_t sent = 3 * accdev::kRingSize;
    for (std::uint64_t v = 1; v <= sent; ++v) {
        node.sendPdo(0x185, v);
        if (v % 16 == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(eventually([&] { return io.dev->DroppedCount() > 0; }));
    EXPECT_EQ(io.dev->RingCount(), accdev::kRingSize - 1);
    EXPECT_EQ(latched().code, fieldbus::ErrInternalQueueOverrun);
    EXPECT_EQ(latched().value1, 5);
    FieldBus::ReceivePDOs();
    EXPECT_LT(io.in, sent);  // the oldest entries survived, the newest were dropped
}

// SDO access of a node: failures raise 414 or 413, a node that is not connected raises 426.
TEST_F(MasterTest, SdoAccessThroughTheLibrary) {
    xattest::CoNode node("can0", 5);
    NodeIo& io = addNode("Dryer", 5, accdev::kNodeHeartbeat);
    std::uint32_t value = 0x12345678;
    EXPECT_FALSE(io.dev->SendSDO(0x2000, 1, 4, &value));
    EXPECT_EQ(latched().code, fieldbus::ErrNodeNotConnected);
    ASSERT_TRUE(FieldBus::Start(nullptr));
    EXPECT_TRUE(io.dev->SendSDO(0x2000, 1, 4, &value));
    EXPECT_EQ(node.object(0x2000, 1), value);
    std::uint32_t back = 0;
    EXPECT_EQ(io.dev->ReadSDO(0x2000, 1, 4, &back, true), 4u);
    EXPECT_EQ(back, value);
    EXPECT_EQ(io.dev->ReadSDO(0x2999, 0, 4, &back, true), 0u);
    EXPECT_EQ(latched().code, 413);
}

// A device program stopped on the line (SIGSTOP) stops only itself: the other programs' guarding answers keep
// their times, and the guarding failure names the stopped node.
TEST_F(MasterTest, StoppedNodeProgramIsTheOnlyOneLost) {
    FieldBus::guardTime = 100;  // lost after 4 x 100 ms
    auto recorder = qv::canbus::openPort("can0");
    ASSERT_TRUE(recorder);
    std::mutex mutex;
    std::map<int, std::vector<std::chrono::steady_clock::time_point>> answers;  // node -> guarding answers
    std::set<int> booted;
    std::atomic<bool> recording{true};
    // Sorts one-byte frames from 0x701 to 0x77F, subtracting 0x700 to get the node. A data byte of
    // 0 is the boot-up message; other values are guarding answers and get a time stamp. Remote
    // frames are the master's requests and are skipped. The 20 ms limit lets the loop notice that
    // recording has ended.
    std::thread listener([&] {
        while (recording)
            if (auto f = recorder->receive(20ms); f && !f->remote && f->id > 0x700 && f->id < 0x780 && f->length == 1) {
                std::lock_guard lock(mutex);
                if (f->data[0] == 0) booted.insert(static_cast<int>(f->id - 0x700));
                else answers[static_cast<int>(f->id - 0x700)].push_back(std::chrono::steady_clock::now());
            }
    });
    const std::string program = (fs::path(QV_BINARY_DIR) / "sim/canopen/canopen_node").string();
    std::map<int, pid_t> nodes;
    for (int id : {5, 6, 7}) {
        // The listener already runs here, so it can catch the boot-up message of each child. A
        // failed exec ends the child with _exit, which keeps it from running the rest of the test.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(program.c_str(), program.c_str(), "--bus", "can0", "--node", std::to_string(id).c_str(), nullptr);
            ::_exit(127);
        }
        nodes[id] = pid;
        addNode("Node", id, accdev::kNodeGuarded);
    }
    // Has to run before an ASSERT can return from the test: leaving with the listener still
    // joinable would terminate the process, and the child programs would live on.
    auto cleanUp = [&] {
        for (auto [id, pid] : nodes) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        recording = false;
        listener.join();
        FieldBus::guardTime = 0;
    };
    bool allBooted = eventually([&] {
        std::lock_guard lock(mutex);
        return booted.size() == 3;
    });
    bool started = allBooted && FieldBus::Start(nullptr);
    std::this_thread::sleep_for(500ms);
    // Read after five guard times and before the SIGSTOP, so an early failure cannot pass for the
    // loss of node 6.
    int errorBefore = latched().code;
    const auto stopped = std::chrono::steady_clock::now();
    ::kill(nodes[6], SIGSTOP);
    bool lost = eventually([] { return latched().code != 0; }, 5s);
    const auto lostAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(stopped + 5s - std::chrono::steady_clock::now());
    cleanUp();
    ASSERT_TRUE(allBooted);
    ASSERT_TRUE(started) << latched().code;
    EXPECT_EQ(errorBefore, 0);
    ASSERT_TRUE(lost);
    EXPECT_EQ(latched().code, fieldbus::ErrNodeGuarding);
    EXPECT_EQ(latched().value2, 6);
    // Until the bus stopped for the failure, the others answered every request within the guard time.
    for (int id : {5, 7}) {
        SCOPED_TRACE(id);
        // Gaps are measured from the stop to the first answer, between answers, and from the last
        // answer to the loss, so a node that gave no answer shows the whole span. At a 100 ms
        // guard time the 350 ms limit stays below the 4 x 100 ms after which a node counts as
        // lost.
        auto last = stopped;
        auto longest = std::chrono::steady_clock::duration::zero();
        for (auto t : answers[id])
            if (t > stopped && t < lostAt) {
                longest = std::max(longest, t - last);
                last = t;
            }
        longest = std::max(longest, lostAt - last);
        EXPECT_LT(longest, 350ms);
    }
}
