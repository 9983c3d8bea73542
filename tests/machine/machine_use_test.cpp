// The machine's loans to the threads of the layers above: a build frees the units only once the loans out are back
// (new ones wait for it meanwhile), and once the program's stop was asked for no loan is given but to a thread that
// holds one already.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "automation/manual_event.h"
#include "machine/machine_use.h"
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

}  // namespace
