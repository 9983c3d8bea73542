#include "machine/machine_use.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "automation/qvfauto.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/plotter.h"

namespace {

// A loan asked for while a build or a restart holds the machine waits for the new units at most as long as a build
// waits for the loans out (the join limit).
std::chrono::milliseconds freeingWaitLimit() {
    return std::chrono::milliseconds(GetCtrlInitTiming().threadJoinLimitMs);
}
// A release polls the reads under way this often: they last a call, not a wait.
constexpr auto kReadPoll = std::chrono::milliseconds(1);

struct Loan {
    std::uint64_t id;
    const char* user;
    std::thread::id holder;  // none for a loan taken for a thread about to start
    bool start;              // the program's start (ForStart)
};

struct Loans {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Loan> out;
    std::uint64_t next = 0;
    bool closed = false;
    // A build or a restart holding the machine on this thread; no loan is given to another meanwhile.
    bool freeing = false;
    std::thread::id freeingThread;
    int freeingDepth = 0;
};

Loans& loans() {
    // Never destroyed: a thread let go at a stop's limit may return its loan at the process's end.
    static auto* l = new Loans;
    return *l;
}

std::int32_t loanLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}

// The reads: counted while under way, refused while a release runs.
std::atomic<int> readers{0};
std::atomic<bool> releasing{false};
// The restarts' requests for the machine back: a hold remembers the epoch it began in, and is cut by a request
// made after (a higher epoch) while that request stands.
std::atomic<std::uint64_t> epoch{0};
std::atomic<std::uint64_t> latestCut{0};  // the highest standing request, 0 for none
std::mutex cutMutex;
std::vector<std::uint64_t> standingCuts;

// What the calling thread holds.
thread_local int loanDepth = 0;     // loans it holds itself
thread_local int readDepth = 0;     // counted reads, nested ones included
thread_local int releaseDepth = 0;  // releases it runs
thread_local int ownDepth = 0;      // a thread of the machine's own
thread_local int holdDepth = 0;     // loans and counted reads, for the restart's request
thread_local std::uint64_t holdEpoch = 0;

void beginHold() {
    if (holdDepth++ == 0) holdEpoch = epoch.load();
}
void endHold() { --holdDepth; }

bool heldBy(const Loans& l, std::thread::id thread) {
    return std::any_of(l.out.begin(), l.out.end(), [&](const Loan& loan) { return loan.holder == thread; });
}

bool othersOut(const Loans& l, std::thread::id self) {
    return std::any_of(l.out.begin(), l.out.end(), [&](const Loan& loan) { return loan.holder != self; });
}

// With the lock held: the loan's id, 0 when refused (and why).
std::uint64_t lend(Loans& l, std::unique_lock<std::mutex>& lock, const char* user, std::thread::id holder, bool start,
                   MachineUse::Refusal& refusal) {
    const std::thread::id self = std::this_thread::get_id();
    // A thread that holds a loan already keeps the machine whatever happens meanwhile: its nested calls go on.
    const bool nested = holder == self && heldBy(l, self);
    if (!nested && l.freeing && l.freeingThread != self &&
        !l.changed.wait_for(lock, freeingWaitLimit(), [&] { return !l.freeing; })) {
        EventLogger::Instance().Printf(loanLog(), "Machine not lent to the %s: the machine is being rebuilt", user);
        refusal = MachineUse::Refusal::Rebuilding;
        return 0;
    }
    if (l.closed && !nested) {
        refusal = MachineUse::Refusal::Stopping;
        return 0;
    }
    const std::uint64_t id = ++l.next;
    l.out.push_back({id, user, holder, start});
    return id;
}

}  // namespace

MachineUse::MachineUse(const char* user) {
    Loans& l = loans();
    std::unique_lock lock(l.mutex);
    id_ = lend(l, lock, user, std::this_thread::get_id(), false, refusal_);
    if (!id_) return;
    ++loanDepth;
    beginHold();
}

MachineUse MachineUse::ForStart(const char* user) {
    Loans& l = loans();
    MachineUse use;
    std::unique_lock lock(l.mutex);
    use.id_ = lend(l, lock, user, std::this_thread::get_id(), true, use.refusal_);
    if (!use.id_) return use;
    ++loanDepth;
    beginHold();
    return use;
}

MachineUse MachineUse::ForNewThread(const char* user) {
    Loans& l = loans();
    MachineUse use;
    std::unique_lock lock(l.mutex);
    use.id_ = lend(l, lock, user, std::thread::id(), false, use.refusal_);
    return use;
}

MachineUse::MachineUse(MachineUse&& other) noexcept
    : id_(std::exchange(other.id_, 0)), refusal_(other.refusal_) {}

MachineUse& MachineUse::operator=(MachineUse&& other) noexcept {
    if (this != &other) {
        Return();
        id_ = std::exchange(other.id_, 0);
        refusal_ = other.refusal_;
    }
    return *this;
}

MachineUse::~MachineUse() { Return(); }

void MachineUse::Adopt() {
    if (id_ == 0) return;
    Loans& l = loans();
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard lock(l.mutex);
        for (Loan& loan : l.out) {
            if (loan.id != id_ || loan.holder == self) continue;
            loan.holder = self;
            ++loanDepth;
            beginHold();
        }
    }
}

void MachineUse::Return() {
    if (id_ == 0) return;
    Loans& l = loans();
    {
        std::lock_guard lock(l.mutex);
        const auto it = std::find_if(l.out.begin(), l.out.end(), [&](const Loan& loan) { return loan.id == id_; });
        if (it != l.out.end()) {
            if (it->holder == std::this_thread::get_id()) {
                --loanDepth;
                endHold();
            }
            l.out.erase(it);
        }
    }
    id_ = 0;
    l.changed.notify_all();
}

MachineRead::MachineRead() {
    if (ownDepth > 0 || loanDepth > 0 || releaseDepth > 0 || QVFauto::OnLoopThread()) {
        held_ = true;
        return;
    }
    if (readDepth > 0) {
        ++readDepth;
        held_ = counted_ = true;
        return;
    }
    // Counted before the release is looked at, and the release raised before the count is: one sees the other.
    readers.fetch_add(1);
    if (releasing.load()) {
        readers.fetch_sub(1);
        return;
    }
    readDepth = 1;
    beginHold();
    held_ = counted_ = true;
}

MachineRead::~MachineRead() {
    if (!counted_ || --readDepth > 0) return;
    endHold();
    readers.fetch_sub(1);
}

const PLOTTER& MachineRead::operator*() const& {
    // Never destroyed: a refused reader may still look at it at the process's end. Shared by every refused reader,
    // so nothing may be written into it.
    static const PLOTTER* const neverBuilt = new PLOTTER(PLOTTER::NeverBuilt{});
    return held_ ? Plotter() : *neverBuilt;
}

const PLOTTER* MachineRead::operator->() const& { return &**this; }

PLOTTER* MachineRead::Given() const& { return held_ ? &Plotter() : nullptr; }

MachineRelease::MachineRelease(std::chrono::steady_clock::time_point deadline) {
    if (releaseDepth > 0) {
        ++releaseDepth;
        held_ = true;
        return;
    }
    // One release at a time: a second one waits its turn within its own deadline.
    for (bool expected = false; !releasing.compare_exchange_weak(expected, true); expected = false) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(kReadPoll);
    }
    // The releasing thread's own read is its own.
    const int own = readDepth > 0 ? 1 : 0;
    while (readers.load() > own) {
        if (std::chrono::steady_clock::now() >= deadline) {
            releasing = false;
            EventLogger::Instance().Printf(loanLog(), "Machine units not released: a read of them is under way");
            return;
        }
        std::this_thread::sleep_for(kReadPoll);
    }
    releaseDepth = 1;
    held_ = true;
}

MachineRelease::~MachineRelease() { End(); }

void MachineRelease::End() {
    if (!held_) return;
    held_ = false;
    if (--releaseDepth == 0) releasing = false;
}

bool MachineReleasing() { return releasing.load(); }

bool MachineAloneAsked() {
    Loans& l = loans();
    std::lock_guard lock(l.mutex);
    return l.freeing;
}

std::vector<std::string> MachineUsers() {
    Loans& l = loans();
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::string> users;
    std::lock_guard lock(l.mutex);
    for (const Loan& loan : l.out)
        if (loan.holder != self) users.emplace_back(loan.user);
    return users;
}

bool MachineWaitUsers(std::chrono::steady_clock::time_point deadline) {
    Loans& l = loans();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(l.mutex);
    return l.changed.wait_until(lock, deadline, [&] { return !othersOut(l, self); });
}

bool MachineWaitStart(std::chrono::steady_clock::time_point deadline) {
    Loans& l = loans();
    std::unique_lock lock(l.mutex);
    return l.changed.wait_until(lock, deadline, [&] {
        return std::none_of(l.out.begin(), l.out.end(), [](const Loan& loan) { return loan.start; });
    });
}

void MachineCloseLoans() {
    Loans& l = loans();
    std::lock_guard lock(l.mutex);
    l.closed = true;
}

void MachineOpenLoans() {
    Loans& l = loans();
    std::lock_guard lock(l.mutex);
    l.closed = false;
}

bool MachineLoansClosed() {
    Loans& l = loans();
    std::lock_guard lock(l.mutex);
    return l.closed;
}

std::uint64_t MachineCutHolds() {
    std::lock_guard lock(cutMutex);
    const std::uint64_t request = ++epoch;
    standingCuts.push_back(request);
    latestCut = request;
    return request;
}

void MachineLiftCut(std::uint64_t request) {
    std::lock_guard lock(cutMutex);
    std::erase(standingCuts, request);
    latestCut = standingCuts.empty() ? 0 : *std::max_element(standingCuts.begin(), standingCuts.end());
}

bool MachineHoldCut() { return holdDepth > 0 && holdEpoch < latestCut.load(); }

bool MachineReadAskedBack() {
    return readDepth > 0 && loanDepth == 0 && ownDepth == 0 && releaseDepth == 0 && releasing.load();
}

MachineOwnThread::MachineOwnThread() { ++ownDepth; }
MachineOwnThread::~MachineOwnThread() { --ownDepth; }

MachineAlone::MachineAlone(std::chrono::steady_clock::time_point deadline) {
    Loans& l = loans();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(l.mutex);
    if (l.freeing && l.freeingThread == self) {
        ++l.freeingDepth;
        held_ = true;
        return;
    }
    // Another build holds it: this one waits its turn within the same limit.
    if (!l.changed.wait_until(lock, deadline, [&] { return !l.freeing; })) return;
    // New loans wait from now on, so that the loans out only come back.
    l.freeing = true;
    l.freeingThread = self;
    l.freeingDepth = 1;
    if (l.changed.wait_until(lock, deadline, [&] { return !othersOut(l, self); })) {
        held_ = outer_ = true;
        return;
    }
    l.freeing = false;
    l.freeingThread = {};
    l.freeingDepth = 0;
    lock.unlock();
    l.changed.notify_all();
}

MachineAlone::~MachineAlone() { End(); }

void MachineAlone::End() {
    if (!held_) return;
    held_ = false;
    Loans& l = loans();
    {
        std::lock_guard lock(l.mutex);
        // The outer hold ended it already, or an inner one leaves it to the outer.
        if (!l.freeing || l.freeingThread != std::this_thread::get_id()) return;
        if (--l.freeingDepth > 0 && !outer_) return;
        l.freeing = false;
        l.freeingThread = {};
        l.freeingDepth = 0;
    }
    l.changed.notify_all();
}
