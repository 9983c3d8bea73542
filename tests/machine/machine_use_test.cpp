// The machine's loans to the threads of the layers above: a build frees the units only once the loans out are back
// (new ones wait for it meanwhile), and once the program's stop was asked for no loan is given but to a thread that
// holds one already. The reads: refused at once while the units are being released, which waits for those under
// way; and a restart's request, which ends the work of the threads that held the machine before it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "automation/manual_event.h"
#include "automation/qvfdrv.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A thread that holds a loan until released.
class Holder {
public:
    explicit Holder(const char* user)
        : thread_([this, user] {
              MachineUse use(user);
              // Read before the loan is told, which publishes it.
              usersSeen = MachineUsers();
              lent = static_cast<bool>(use);
              nestedWhileClosed.Wait();
              nested = static_cast<bool>(MachineUse(user));
              nestedDone.Set();
              release.Wait();
          }) {}
    ~Holder() {
        nestedWhileClosed.Set();
        release.Set();
        thread_.join();
    }
    std::atomic<bool> lent{false}, nested{false};
    std::vector<std::string> usersSeen;
    ManualEvent nestedWhileClosed, nestedDone, release;

private:
    std::thread thread_;
};

TEST(MachineUse, ABuildWaitsForTheLoansOutAndNewOnesWaitForIt) {
    auto holder = std::make_unique<Holder>("Panel command");
    ASSERT_TRUE(qvtest::eventually([&] { return holder->lent.load(); }));
    EXPECT_EQ(MachineUsers(), std::vector<std::string>{"Panel command"});
    EXPECT_TRUE(holder->usersSeen.empty()) << "a thread's own loan counts against it";

    // A loan that stays out past the deadline: the machine is not held.
    EXPECT_FALSE(MachineAlone(Clock::now() + 100ms));

    // A loan given back within the deadline: held; a loan asked for meanwhile is given only at the end.
    std::thread returns([&] {
        std::this_thread::sleep_for(100ms);
        holder->release.Set();
    });
    holder->nestedWhileClosed.Set();
    MachineAlone alone(Clock::now() + 5s);
    returns.join();
    ASSERT_TRUE(alone);
    std::atomic<bool> lentDuringBuild{false}, lent{false};
    std::thread asks([&] {
        const MachineUse use("Web request");
        lent = static_cast<bool>(use);
    });
    std::this_thread::sleep_for(100ms);
    lentDuringBuild = lent.load();
    alone.End();
    asks.join();
    EXPECT_FALSE(lentDuringBuild) << "a loan was given while the units were being released";
    EXPECT_TRUE(lent);
    holder.reset();
    EXPECT_TRUE(MachineUsers().empty());
}

TEST(MachineUse, OnceTheStopWasAskedOnlyAThreadThatHoldsALoanGetsAnother) {
    Holder holder("RIP session");
    ASSERT_TRUE(qvtest::eventually([&] { return holder.lent.load(); }));
    MachineCloseLoans();
    EXPECT_FALSE(MachineUse("Web request"));
    EXPECT_FALSE(MachineUse::ForNewThread("Printer control"));
    holder.nestedWhileClosed.Set();
    ASSERT_TRUE(holder.nestedDone.WaitFor(5s));
    EXPECT_TRUE(holder.nested) << "a nested call of a thread that holds the machine was refused";
    EXPECT_FALSE(MachineWaitUsers(Clock::now() + 50ms));
    holder.release.Set();
    EXPECT_TRUE(MachineWaitUsers(Clock::now() + 5s));
    // A new machine is lent again.
    MachineOpenLoans();
    EXPECT_TRUE(MachineUse("Web request"));
}

// A thread that holds a read (or a loan, and a read through it) until released, and tells what it saw.
class Reader {
public:
    explicit Reader(bool onLoan = false)
        : thread_([this, onLoan] {
              std::optional<MachineUse> use;
              if (onLoan) use.emplace("Panel command");
              const MachineRead read;
              held = static_cast<bool>(read);
              holding.Set();
              release.Wait();
              const MachineRead nested;
              nestedHeld = static_cast<bool>(nested);
          }) {}
    ~Reader() {
        release.Set();
        thread_.join();
    }
    std::atomic<bool> held{false}, nestedHeld{false};
    ManualEvent holding, release;

private:
    std::thread thread_;
};

// A read tried on another thread: whether it was given, and whether it saw the machine object itself.
std::pair<bool, bool> readOnAnotherThread() {
    std::pair<bool, bool> seen;
    std::thread([&] {
        const MachineRead read;
        seen = {static_cast<bool>(read), &*read == &Plotter()};
    }).join();
    return seen;
}

TEST(MachineRead, ARefusedReadSeesAMachineNeverBuiltAndTheReleaseWaitsForTheReadsUnderWay) {
    PLOTTER machine;
    QVFdrv unit;
    machine.XAxisUnit = &unit;
    EXPECT_EQ(readOnAnotherThread(), std::make_pair(true, true));

    auto reader = std::make_unique<Reader>();
    ASSERT_TRUE(reader->holding.WaitFor(5s));
    ASSERT_TRUE(reader->held);
    // A read under way past the deadline: nothing is released, and reads are given again.
    EXPECT_FALSE(MachineRelease(Clock::now() + 100ms));
    EXPECT_EQ(readOnAnotherThread(), std::make_pair(true, true));

    // Released once the read is over; a read tried meanwhile is refused at once and sees no unit.
    std::atomic<bool> released{false};
    std::thread releasing([&] {
        MachineRelease release(Clock::now() + 5s);
        released = static_cast<bool>(release);
        // The releasing thread reads the units it releases.
        const MachineRead own;
        EXPECT_TRUE(own);
        EXPECT_EQ(own->XAxisUnit, &unit);
        std::this_thread::sleep_for(100ms);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(released) << "the units were released under a read";
    const auto start = Clock::now();
    {
        const MachineRead refused;
        EXPECT_FALSE(refused);
        EXPECT_NE(&*refused, &machine);
        EXPECT_EQ(refused->XAxisUnit, nullptr);
    }
    EXPECT_LT(Clock::now() - start, 50ms) << "a refused read waited";
    reader->release.Set();
    EXPECT_TRUE(qvtest::eventually([&] { return released.load(); }));
    EXPECT_TRUE(reader->nestedHeld) << "a nested read of the reader was refused";
    releasing.join();
    EXPECT_EQ(readOnAnotherThread(), std::make_pair(true, true));
    reader.reset();
}

TEST(MachineRead, AThreadHoldingALoanReadsDuringARelease) {
    PLOTTER machine;
    Reader onLoan(true);
    ASSERT_TRUE(onLoan.holding.WaitFor(5s));
    EXPECT_TRUE(onLoan.held);
    // The loan's read is not awaited: the loan's own wait comes first (MachineAlone).
    EXPECT_TRUE(MachineRelease(Clock::now() + 100ms));
}

// A restart asks the machine back from the threads that hold it: their waits for a condition end at once, their
// delays within a step; loans and reads taken after the request are not concerned.
TEST(MachineRead, ARestartsRequestEndsTheWaitsOfTheHoldsBeforeIt) {
    struct Case {
        const char* name;
        bool loan;   // a loan, else a read
        bool delay;  // a delay, else a wait for a condition that never holds
    };
    const Case cases[] = {
        {"a loan's wait", true, false},
        {"a loan's delay", true, true},
        {"a read's wait", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> cutBefore{true}, ended{false}, waitHeld{true};
        ManualEvent holding;
        std::thread holder([&] {
            std::optional<MachineUse> use;
            std::optional<MachineRead> read;
            if (c.loan) use.emplace("Panel command");
            else read.emplace();
            cutBefore = CtrlWaitsCut();
            holding.Set();
            waitHeld = c.delay ? CtrlSleep(20000) : CtrlWaitUntil([] { return false; }, 20000);
            ended = true;
        });
        ASSERT_TRUE(holding.WaitFor(5s));
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(ended);
        MachineCutHolds();
        EXPECT_TRUE(qvtest::eventually([&] { return ended.load(); }, 2s)) << "the wait outlived the request";
        holder.join();
        EXPECT_FALSE(cutBefore);
        EXPECT_FALSE(waitHeld) << "the wait said it held";
        // A loan taken after the request is not concerned.
        std::thread([] {
            const MachineUse after("Web request");
            EXPECT_FALSE(CtrlWaitsCut());
        }).join();
    }
}

}  // namespace
