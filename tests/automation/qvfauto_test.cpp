/*
 * Runs QVFauto's cycle on its own thread against fake drivers on virtual CAN nodes and checks what
 * reaches the drivers, the tasks and the application object. Results cross from the loop thread
 * through a trace kept under a mutex, atomics and the locked records of RecordingApp; waitFor
 * polls for them from the test thread. The fixture gives a test an empty bus and a working
 * directory of its own, since the debug image is stored there. The replaced operators new and
 * delete serve one test, which counts what the loop thread allocates while it raises errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>
#include <new>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "recording_app.h"
#include "test_util.h"

// Allocations made by a thread while it counts them (the loop thread, switched on by a task).
namespace {
// Thread-local, so the test thread's own allocations (strings, vectors, gtest messages) stay out
// of the count while the loop thread is counting.
thread_local bool t_countAllocations = false;
std::atomic<long> g_loopAllocations{0};
}  // namespace

// Every form of new below takes its memory from malloc, so free is the matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (t_countAllocations) g_loopAllocations.fetch_add(1);
    // malloc may answer a size of 0 with null, which would look like exhausted memory here; asking
    // for one byte keeps a null result meaning failure.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms too: otherwise they come from the runtime and reach the free() below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The function is noexcept, so a bad_alloc that left it would end the program; it becomes the
    // null result the nothrow caller expects.
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::mutex g_mutex;
std::vector<std::string> g_trace;
void trace(const std::string& what) {
    std::lock_guard lock(g_mutex);
    // The loop goes on adding entries after those a test compares, so the trace stops at 64 and
    // drops later ones. With two drivers and six entries a cycle, ten cycles nearly fill it.
    if (g_trace.size() < 64) g_trace.push_back(what);
}

// A driver with one node whose receive and transmit PDOs lie directly in input and output. The
// node is given their addresses, so the driver has to stay in place while cycles run. The
// callbacks leave their names in the trace in the order the loop calls them.
class FakeDriver : public QVFdrv {
public:
    explicit FakeDriver(const char* n) {
        SetName(n);
        node = FieldBus::CreateNode(n, "virtual_can:", this);
        node->AddRxPDO(&input, 0, 0);
        node->AddTxPDO(&output, 0);
    }
    void PreCycle() override { trace(std::string(name) + ".pre"); }
    void Process() override { trace(std::string(name) + ".process"); }
    void PostCycle() override { trace(std::string(name) + ".post"); }
    void Unload() override { unloaded = true; }
    std::uint64_t input = 0, output = 0;
    std::atomic<bool> unloaded{false};
};

std::atomic<int> g_taskRuns{0};
std::atomic<int> g_firstTaskCycle{0};
void countingTask(void* arg) {
    auto* automation = static_cast<QVFauto*>(arg);
    // fetch_add returns the count before this run, so the cycle number is stored by the first run
    // alone. That run needs the automation as its argument: a task added with nullptr may come
    // only after one added with the automation.
    if (g_taskRuns.fetch_add(1) == 0) g_firstTaskCycle = automation->Cycles();
    trace("task");
}


class LoopTest : public testing::Test {
protected:
    void SetUp() override {
        qvtest::TempDir* dir = new qvtest::TempDir();
        dir_.reset(dir);
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_->path());
        g_trace.clear();
        g_taskRuns = 0;
        FieldBus::DeleteNodes();
        FieldBus::ClearError();
    }
    void TearDown() override {
        FieldBus::DeleteNodes();
        std::filesystem::current_path(cwd_);
    }
    // Polls until the condition holds or about ms milliseconds have passed; 3000 gives 600 tries
    // of 5 ms. The check after the last sleep catches a condition that came true during it.
    template <class Pred>
    static bool waitFor(Pred pred, int ms = 3000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }
    std::unique_ptr<qvtest::TempDir> dir_;
    std::filesystem::path cwd_;
};

}  // namespace

TEST(PeriodSelector, Periods) {
    struct Case {
        int selector;
        std::uint32_t us;
        bool wake;
    };
    // The selector is a code, not a number of milliseconds: 1 gives 5 ms and 5 gives 4 ms.
    // Selectors 0 and 2 share 1 ms and differ in that 0 also wakes the loop on receive.
    for (Case c : {Case{0, 1000, true}, Case{1, 5000, false}, Case{2, 1000, false}, Case{3, 2000, false},
                   Case{5, 4000, false}, Case{9, 5000, false}}) {
        EXPECT_EQ(qvfauto::PeriodUs(c.selector), c.us) << c.selector;
        EXPECT_EQ(qvfauto::WakesOnReceive(c.selector), c.wake) << c.selector;
    }
}

TEST_F(LoopTest, CycleOrderTasksAndDataFlow) {
    RecordingApp app;
    QVFauto automation;
    automation.startDelayMs = 0;
    automation.periodSelector = 2;  // 1 ms
    FakeDriver a("A"), b("B");
    automation.AddDevice(&a);
    automation.AddDevice(&b);
    EXPECT_EQ(automation.AddTask(countingTask, &automation), 0);
    EXPECT_EQ(automation.AddTask(countingTask, &automation), 0);  // the same pair is added once
    EXPECT_EQ(automation.AddTask(countingTask, nullptr), 1);
    ASSERT_TRUE(automation.StartLoop());
    std::uint64_t sample = 99;
    a.node->PushReceived(0, reinterpret_cast<std::uint8_t*>(&sample), 8);
    ASSERT_TRUE(waitFor([] { return g_taskRuns >= 4; }));
    EXPECT_EQ(a.input, 99u);
    automation.StopLoop();
    EXPECT_TRUE(a.unloaded);
    EXPECT_EQ(g_firstTaskCycle, qvfauto::kWarmUpCycles + 1);
    std::lock_guard lock(g_mutex);
    ASSERT_GE(g_trace.size(), 6u);
    // These are the entries of the first cycle: a phase is finished for both drivers before the
    // next begins, and no task entry stands between process and post because the warm-up is still
    // on.
    EXPECT_EQ(std::vector<std::string>(g_trace.begin(), g_trace.begin() + 6),
              (std::vector<std::string>{"A.pre", "B.pre", "A.process", "B.process", "A.post", "B.post"}));
}

TEST_F(LoopTest, NonFatalErrorIsRaisedAndLoopGoesOn) {
    RecordingApp app;
    QVFauto automation;
    automation.startDelayMs = 0;
    automation.periodSelector = 2;
    FakeDriver a("A");
    automation.AddDevice(&a);
    ASSERT_TRUE(automation.StartLoop());
    ASSERT_TRUE(waitFor([&] { return automation.Cycles() > 3; }));
    FieldBus::RaiseError(0, 412, 1, 2, 3, nullptr);
    ASSERT_TRUE(waitFor([&] { return !app.Codes().empty(); }));
    int before = automation.Cycles();
    ASSERT_TRUE(waitFor([&] { return automation.Cycles() > before + 5; }));
    // The bus error has to be cleared once the application has it; the single 412 below shows that
    // the following cycles did not report it again.
    EXPECT_EQ(FieldBus::GetError().code, 0);
    automation.StopLoop();
    EXPECT_EQ(app.Codes(), std::vector<int>{412});
}

TEST_F(LoopTest, FatalErrorEndsLoopAndReleasesWaiters) {
    RecordingApp app;
    QVFauto automation;
    automation.startDelayMs = 0;
    automation.periodSelector = 2;
    FakeDriver a("A");
    automation.AddDevice(&a);
    ASSERT_TRUE(automation.StartLoop());
    // FakeDriver does not complete a motion, so this request keeps WaitAxis blocked until the end
    // of the loop releases it with false.
    a.Move(0, 1, 100, 0, 0, 0, 0);
    bool waited = true;
    std::thread command([&] { waited = a.WaitAxis(0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    FieldBus::RaiseError(1, fieldbus::ErrHeartbeat, 0, 5, 0, nullptr);
    command.join();
    EXPECT_FALSE(waited);
    ASSERT_TRUE(waitFor([&] { return a.unloaded.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(app.Codes(), std::vector<int>{fieldbus::ErrHeartbeat});
    automation.StopLoop();
    EXPECT_EQ(FieldBus::NodeCount(), 0);
}

TEST_F(LoopTest, NoAutoRunsNoThread) {
    RecordingApp app({"-no_auto"});
    QVFauto automation;
    FakeDriver a("A");
    a.SetName("Drive");
    std::strcpy(a.version, "FW 1.2");
    automation.AddDevice(&a);
    EXPECT_TRUE(automation.StartLoop());
    EXPECT_FALSE(automation.IsRunning());
    automation.StopLoop();
    auto versions = app.Versions();
    EXPECT_NE(std::find(versions.begin(), versions.end(), "Drive: FW 1.2"), versions.end());
}

// A loop that ends in its first cycle unloads the drivers on its own thread: the versions were noted before it
// started, never read from the table it clears.
TEST_F(LoopTest, VersionsAreNotedBeforeALoopThatEndsAtOnce) {
    struct EndingDriver : FakeDriver {
        using FakeDriver::FakeDriver;
        void PreCycle() override { FieldBus::RaiseError(1, fieldbus::ErrHeartbeat, 0, 5, 0, nullptr); }
    };
    RecordingApp app;
    QVFauto automation;
    automation.startDelayMs = 0;
    automation.periodSelector = 2;
    EndingDriver a("Drive");
    std::strcpy(a.version, "FW 1.2");
    automation.AddDevice(&a);
    ASSERT_TRUE(automation.StartLoop());
    ASSERT_TRUE(waitFor([&] { return a.unloaded.load(); }));
    automation.StopLoop();
    const auto versions = app.Versions();
    EXPECT_NE(std::find(versions.begin(), versions.end(), "Drive: FW 1.2"), versions.end());
}

TEST_F(LoopTest, DebugImageFileAndDefaults) {
    RecordingApp app({"-no_auto"});
    QVFauto automation;
    FakeDriver a("A");
    automation.AddDevice(&a);
    EXPECT_TRUE(automation.StartLoop());
    EXPECT_EQ(automation.debugImage[0], 0x02);
    EXPECT_EQ(a.debugFlags, 0x02);
    a.debugFlags = 0x05;
    a.node->traceSent = 1;
    EXPECT_TRUE(automation.SaveDebugFlags());
    std::string saved = qvtest::readFile("debug.dat");
    ASSERT_EQ(saved.size(), 384u);
    // The first byte joins two sources: debugFlags 0x05 and the node's traceSent as 0x10 give
    // 0x15. The second start splits it again into 0x05 and 1.
    EXPECT_EQ(static_cast<std::uint8_t>(saved[0]), 0x15);
    QVFauto second;
    FieldBus::DeleteNodes();
    FakeDriver b("B");
    second.AddDevice(&b);
    // A save stopped before its rename left its temporary; the next start removes it and nothing else.
    qvtest::writeFile("debug.dat.AbC123", std::string(100, '\0'));
    // This suffix has three characters, while AbC123 above has six as a real temporary does; a
    // file that does not match must survive the start.
    qvtest::writeFile("debug.dat.bad", "kept");
    EXPECT_TRUE(second.StartLoop());
    EXPECT_FALSE(std::filesystem::exists("debug.dat.AbC123"));
    EXPECT_EQ(qvtest::readFile("debug.dat.bad"), "kept");
    EXPECT_EQ(b.debugFlags, 0x05);
    EXPECT_EQ(b.node->traceSent, 1);
}

TEST_F(LoopTest, StartFailureIsRaisedAndNothingRuns) {
    RecordingApp app;
    QVFauto automation;
    automation.startDelayMs = 0;
    FakeDriver a("A");
    ACC_DEV* gatewayNode = FieldBus::CreateNode("gw", "pelor_vzb:1->can0:3", &a);
    ASSERT_NE(gatewayNode, nullptr);
    automation.AddDevice(&a);
    EXPECT_FALSE(automation.StartLoop());
    EXPECT_FALSE(automation.IsRunning());
    EXPECT_TRUE(a.unloaded);
    EXPECT_EQ(app.Codes(), std::vector<int>{fieldbus::ErrInitFailure});
    EXPECT_EQ(FieldBus::NodeCount(), 0);
}

// A start that asks for a restart (a node's firmware was just updated) is tried again, as often as there are nodes
// and a few times more; a restart that keeps being asked for is then reported like any other start failure.
TEST_F(LoopTest, RestartRequestsAreBoundByTheNodeCount) {
    // Simulated clock: a reading moves it on by 10 and the sleep function does nothing, so waits
    // between restarts pass at once. It is static so that the lambdas can use it without a
    // capture.
    static std::atomic<std::time_t> now{std::time(nullptr) + 100000};
    FieldBus::SetClock([] { return now += 10; }, [](std::uint32_t) {});
    struct Case {
        int nodes, restartsAsked;
        bool starts;
        int startCalls;
    };
    // Up to nodes plus kRestartMargin restarts are allowed, and the first try comes on top. Twelve
    // nodes asking 12 times succeed on call 13; two nodes that keep asking stop after 2 +
    // kRestartMargin restarts, hence one call more.
    const Case cases[] = {{12, 12, true, 13}, {2, 1000, false, 2 + qvfauto::kRestartMargin + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nodes);
        RecordingApp app;
        int calls = 0;
        fieldbus::BusHooks hooks;
        hooks.startIxxat = [&] {
            if (++calls > c.restartsAsked) return true;
            FieldBus::RaiseError(0, fieldbus::ErrRestartRequired, 0, calls, 0, nullptr);
            return false;
        };
        FieldBus::SetHooks(hooks);
        for (int id = 1; id <= c.nodes; ++id)
            ASSERT_NE(FieldBus::CreateNode("Drive", ("ixxat_can:" + std::to_string(id)).c_str(), nullptr), nullptr);
        QVFauto automation;
        automation.startDelayMs = 0;
        EXPECT_EQ(automation.StartLoop(), c.starts);
        EXPECT_EQ(calls, c.startCalls);
        EXPECT_EQ(app.Codes(), c.starts ? std::vector<int>{} : std::vector<int>{fieldbus::ErrRestartRequired});
        automation.StopLoop();
        FieldBus::DeleteNodes();
        // The hook refers to calls and c of this pass, so it has to be gone before they go out of
        // scope.
        FieldBus::SetHooks({});
        FieldBus::ResetError();
    }
    FieldBus::SetClock(nullptr, nullptr);
}

namespace {

// Raises one error per cycle while the loop thread counts its allocations.
class RaisingDriver : public QVFdrv {
public:
    RaisingDriver() {
        SetName("Raiser");
        node = FieldBus::CreateNode(name, "virtual_can:", this);
    }
    void Process() override {
        if (!t_countAllocations || raised >= 5) return;
        AutoErrorQuery q;
        q.deviceName = name;
        q.code = 4321;
        q.value1 = raised;
        q.text = "a custom text longer than any small-string buffer holds";
        RaiseAutomationError(q);
        // Counted after the raise, so a test that sees 5 knows the fifth call has returned and its
        // allocations are in the counter.
        ++raised;
    }
    std::atomic<int> raised{0};
};

void startCounting(void*) { t_countAllocations = true; }

}  // namespace

// An error raised in the cycle reaches the application in order, without the cycle allocating for it.
TEST_F(LoopTest, ErrorsRaisedInTheCycleAllocateNothing) {
    RecordingApp app;
    QVFauto automation;
    automation.startDelayMs = 0;
    automation.periodSelector = 2;
    RaisingDriver driver;
    automation.AddDevice(&driver);
    automation.AddTask(startCounting, nullptr);
    g_loopAllocations = 0;
    ASSERT_TRUE(automation.StartLoop());
    ASSERT_TRUE(waitFor([&] { return driver.raised >= 5; }));
    // Taken before the wait for delivery and before StopLoop, so that what the loop does at its
    // end is not counted against the raises.
    const long allocations = g_loopAllocations.load();
    ASSERT_TRUE(waitFor([&] { return app.Codes().size() >= 5; }));
    automation.StopLoop();
    EXPECT_EQ(allocations, 0);
    std::lock_guard lock(app.mutex);
    ASSERT_EQ(app.records.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(app.records[i].code, 4321);
        EXPECT_EQ(app.records[i].value1, i);
        EXPECT_EQ(app.records[i].deviceName, "Raiser");
    }
}
