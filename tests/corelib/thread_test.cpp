/*
 * Exercises the thread base class, the periodic executor built on threads, and the scheduler that
 * puts waiters to sleep and wakes them, all with real operating system threads. The library is
 * initialised before each test and shut down after it. Small subclasses run on the thread under
 * test and leave their observations in atomics, which the test thread reads after polling a flag
 * or joining. Time limits are part of many checks: a lost wake-up or an unwanted pause shows as a
 * missed limit, so periods are chosen far longer or shorter than the limits around them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "corelib/qv.h"
#include "corelib/system/iplatform.h"
#include "corelib/threads/scheduler.h"
#include "corelib/threads/steady_executor.h"
#include "emulator.h"

using namespace std::chrono_literals;
using qv::threads::IThread;
using qv::threads::ISteadyExecutor;
using qv::threads::Scheduler;
using Clock = std::chrono::steady_clock;

namespace {

class Threads : public ::testing::Test {
protected:
    void SetUp() override { qv::initialize(0); }
    void TearDown() override { qv::shutdown(); }
};

// Polls about once a millisecond. The predicate is tested before the clock, so a condition that
// already holds succeeds even with a limit of zero. The predicate runs on the calling thread and
// must read shared data through atomics or thread-safe calls.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs until asked to stop, or returns at once when told to; records what it saw from inside.
class Worker : public IThread {
public:
    void run() override {
        // An absent id is stored as 0. The test later compares this with the platform's own id, so
        // a missing id cannot pass for a real one.
        seenId = getThreadId().value_or(0);
        seenCurrent = isCurrentThread();
        seenTid = qv::system::platform().getCurrentThreadId();
        // On Linux, getpriority with a thread id gives the nice value of that one thread, not of
        // the whole process.
        seenNice = getpriority(PRIO_PROCESS, seenTid);
        // Set after the four observations above, so a test that has seen it true can read them
        // without joining.
        started = true;
        // Both calls come from the thread they concern. A join that waited here would wait for
        // itself for ever; the request must still be recorded, and it then ends the loop below.
        if (stopSelf) {
            stop();
            join();
            seenStopRequested = isStopRequested();
        }
        while (!returnAtOnce && !isStopRequested()) std::this_thread::sleep_for(1ms);
        // Counted on the way out, so a matching count proves that run() was left and not just
        // entered.
        ++runs;
    }
    std::atomic<bool> started{false}, returnAtOnce{false}, stopSelf{false}, seenCurrent{false},
        seenStopRequested{false};
    std::atomic<std::uint32_t> seenId{0}, seenTid{0};
    // -100 lies outside the nice range of -20 to 19, so a run that recorded nothing cannot match
    // an expected value.
    std::atomic<int> seenNice{-100}, runs{0};
};

}  // namespace

TEST_F(Threads, StatesThroughStartStopAndRestart) {
    Worker w;
    EXPECT_TRUE(w.isIdle());
    w.stop();  // idle: returns at once
    w.join();  // never started: returns at once
    ASSERT_TRUE(w.start());
    EXPECT_FALSE(w.start()) << "second start while running";
    ASSERT_TRUE(waitUntil([&] { return w.started.load(); }));
    EXPECT_TRUE(w.isRunning());
    EXPECT_EQ(w.getThreadId(), w.seenId.load());
    EXPECT_EQ(w.seenId.load(), w.seenTid.load());
    EXPECT_TRUE(w.seenCurrent);
    EXPECT_FALSE(w.isCurrentThread());
    // The object is idle as soon as stop() returns, with no join in between: called from outside,
    // it waits for the run to end.
    w.stop();
    EXPECT_TRUE(w.isIdle());
    EXPECT_FALSE(w.getThreadId());
    EXPECT_EQ(w.runs, 1);

    // A run that returns by itself leaves the object idle, and it starts again.
    w.returnAtOnce = true;
    // The counter is cumulative. The first run above made it 1, so these three restarts must bring
    // it to 2, 3 and 4.
    for (int i = 2; i <= 4; ++i) {
        ASSERT_TRUE(w.start());
        w.join();
        EXPECT_TRUE(w.isIdle());
        EXPECT_FALSE(w.getThreadId());
        EXPECT_EQ(w.runs, i);
    }
}

TEST_F(Threads, StopAndJoinFromInsideDoNotWaitForThemselves) {
    Worker w;
    w.stopSelf = true;
    ASSERT_TRUE(w.start());
    w.join();
    EXPECT_TRUE(w.seenStopRequested);
    EXPECT_TRUE(w.isIdle());
    EXPECT_EQ(w.runs, 1);
}

// The priority reaches the thread through the platform; the nice value is the independent witness.
TEST_F(Threads, PriorityIsAppliedAtStart) {
    int base = getpriority(PRIO_PROCESS, 0);
    struct Case {
        qv::system::ThreadPriority priority;
        int nice;
    };
    // Expected values depend on the nice value the test itself runs at. From 0, Lowest gives 10;
    // from 15 it stays 15, because lowering a nice value normally needs privileges.
    for (Case c : {Case{qv::system::Normal, base}, Case{qv::system::Lowest, std::max(base, 10)},
                   Case{qv::system::Idle, 19}}) {
        SCOPED_TRACE(c.priority);
        Worker w;
        w.returnAtOnce = true;
        w.setPriority(c.priority);
        EXPECT_EQ(w.getPriority(), c.priority);
        ASSERT_TRUE(w.start());
        w.join();
        EXPECT_EQ(w.seenNice, c.nice);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// With too little address space for a thread stack the start fails; the object stays usable.
TEST_F(Threads, FailedCreationLeavesTheObjectIdle) {
    QVTEST_SKIP_UNDER_EMULATOR("the death test starts this i386 program again, and the address-space limit would "
                               "bind the emulator");
    // A fresh process, so no cached thread stack can be reused.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child caps its address space at its present size plus 1 MiB, less than a usual thread
    // stack. With 4 KiB pages and 10000 pages in use, that is 40960000 + 1048576 bytes. Only the
    // soft limit is lowered, so it can be raised again for the second start. Exit code 1 means no
    // exception or not idle, 2 a refused second start, 3 a wrong run count.
    EXPECT_EXIT(
        {
            Worker w;
            w.returnAtOnce = true;
            rlimit saved{};
            getrlimit(RLIMIT_AS, &saved);
            std::ifstream statm("/proc/self/statm");
            unsigned long pages = 0;
            statm >> pages;
            rlimit tight = saved;
            tight.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (1 << 20);
            setrlimit(RLIMIT_AS, &tight);
            bool threw = false;
            try {
                w.start();
            } catch (const std::system_error&) {
                threw = true;
            }
            setrlimit(RLIMIT_AS, &saved);
            if (!threw || !w.isIdle()) std::exit(1);
            if (!w.start()) std::exit(2);
            w.join();
            std::exit(w.runs == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

namespace {
// Counts its steps and plays a given number of busy ones. A true result from step() asks for the
// next step at once, a false one lets the period pass first.
class Counter : public ISteadyExecutor {
public:
    explicit Counter(std::uint32_t period) : ISteadyExecutor(period) {}
    bool step() override {
        ++steps;
        // The test before the decrement keeps busy from going below zero. With busy at 2 the
        // results are true, true, false.
        return busy.load() > 0 && busy-- > 0;
    }
    std::atomic<int> steps{0};
    std::atomic<int> busy{0};
};
}  // namespace

TEST_F(Threads, ExecutorStepsOncePerPeriodWhenIdle) {
    Counter c(20);
    ASSERT_TRUE(c.start());
    std::this_thread::sleep_for(400ms);
    c.stop();
    // About 20 steps; generous bounds for a loaded machine.
    EXPECT_GE(c.steps, 5);
    // The upper bound catches an executor that does not pause; 400 ms at 20 ms each makes 20
    // steps.
    EXPECT_LE(c.steps, 25);
    EXPECT_TRUE(c.isIdle());
}

TEST_F(Threads, ExecutorStepsWithoutPauseWhileBusy) {
    // A single pause of 10 s would break the 3 s limit below. The 1000 busy steps are followed by
    // one that returns false, which makes 1001.
    Counter c(10000);
    c.busy = 1000;
    auto begin = Clock::now();
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(waitUntil([&] { return c.steps >= 1001; }, 3s));
    EXPECT_LT(Clock::now() - begin, 2s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.steps, 1001) << "then it sleeps its long period";
    c.setPeriod(5);
    EXPECT_EQ(c.getPeriod(), 5u);
    c.stop();
}

TEST_F(Threads, ExecutorStopAndInterruptDuringALongPeriod) {
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupt" : "stop");
        Counter c(60000);
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(waitUntil([&] { return c.steps >= 1; }));
        auto begin = Clock::now();
        // interrupt() is not expected to wait for the thread, so idleness is polled for; after
        // stop() it must hold at once.
        if (interrupt) {
            c.interrupt();
            ASSERT_TRUE(waitUntil([&] { return c.isIdle(); }, 2s));
        } else {
            c.stop();
            EXPECT_TRUE(c.isIdle());
        }
        EXPECT_LT(Clock::now() - begin, 2s);
        // Started anew, the loop re-activates its scheduler.
        ASSERT_TRUE(c.start());
        // The step count survives the restart: one step from the first run and one from the
        // second.
        ASSERT_TRUE(waitUntil([&] { return c.steps >= 2; }));
        c.stop();
    }
}

// Here stop() races with the new thread's way to its first wait. A request lost in that window
// would cost the whole 60 s period, and fifty rounds give the race a chance to show.
TEST_F(Threads, ExecutorStoppedRightAfterStart) {
    for (int i = 0; i < 50; ++i) {
        Counter c(60000);
        ASSERT_TRUE(c.start());
        auto begin = Clock::now();
        c.stop();
        ASSERT_LT(Clock::now() - begin, 2s) << "round " << i;
        ASSERT_TRUE(c.isIdle());
    }
}

TEST_F(Threads, SchedulerWaitsAndWakes) {
    Scheduler s;
    EXPECT_TRUE(s.isActive());
    // False means that the time ran out, true that the waiter was woken; a wait of zero reports
    // the timeout at once.
    EXPECT_FALSE(s.waitFor(0));
    auto begin = Clock::now();
    EXPECT_FALSE(s.waitFor(30));
    EXPECT_GE(Clock::now() - begin, 30ms);

    struct Case {
        const char* name;
        void (Scheduler::*wake)();
        bool activeAfter;
    };
    // Both calls must wake the waiter with true, but stop also leaves the scheduler inactive. That
    // is why each round resets it first.
    for (Case c : {Case{"notify", &Scheduler::notify, true}, Case{"stop", &Scheduler::stop, false}}) {
        SCOPED_TRACE(c.name);
        s.reset();
        for (bool timed : {true, false}) {
            s.reset();
            // -1 means the waiter has not returned yet; afterwards it holds 0 or 1 for the wait's
            // result.
            std::atomic<int> result{-1};
            std::thread waiter([&] { result = timed ? s.waitFor(10000) : s.wait(); });
            std::this_thread::sleep_for(100ms);
            (s.*c.wake)();
            // A wake-up that came before the wait began is lost: repeat a notify so the test cannot hang.
            while (c.activeAfter && !waitUntil([&] { return result != -1; }, 50ms)) s.notify();
            waiter.join();
            EXPECT_EQ(result, 1);
            EXPECT_EQ(s.isActive(), c.activeAfter);
        }
    }
    // Once stopped, neither form of wait may block: both return false at once until reset() makes
    // the scheduler active again.
    s.stop();
    begin = Clock::now();
    EXPECT_FALSE(s.waitFor(10000));
    EXPECT_FALSE(s.wait());
    EXPECT_LT(Clock::now() - begin, 1s);
    s.reset();
    EXPECT_TRUE(s.isActive());
}
