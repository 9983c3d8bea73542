#include "machine/machine_use.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "frameworklib/core/log/event_logger.h"

namespace {

// A loan refused while a build frees the units waits at most this long for the release.
constexpr auto kFreeingWaitLimit = std::chrono::seconds(10);

struct Loan {
    std::uint64_t id;
    const char* user;
    std::thread::id holder;  // none for a loan taken for a thread about to start
};

struct Loans {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Loan> out;
    std::uint64_t next = 0;
    bool closed = false;
    // A build releasing the units on this thread; no loan is given to another meanwhile.
    bool freeing = false;
    std::thread::id freeingThread;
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

bool heldBy(const Loans& l, std::thread::id thread) {
    return std::any_of(l.out.begin(), l.out.end(), [&](const Loan& loan) { return loan.holder == thread; });
}

bool othersOut(const Loans& l, std::thread::id self) {
    return std::any_of(l.out.begin(), l.out.end(), [&](const Loan& loan) { return loan.holder != self; });
}

// With the lock held: the loan's id, 0 when refused.
std::uint64_t lend(Loans& l, std::unique_lock<std::mutex>& lock, const char* user, std::thread::id holder) {
    const std::thread::id self = std::this_thread::get_id();
    // A thread that holds a loan already keeps the machine whatever happens meanwhile: its nested calls go on.
    const bool nested = holder == self && heldBy(l, self);
    if (!nested && l.freeing && l.freeingThread != self &&
        !l.changed.wait_for(lock, kFreeingWaitLimit, [&] { return !l.freeing; })) {
        EventLogger::Instance().Printf(loanLog(), "Machine not lent to the %s: the units are still being released",
                                       user);
        return 0;
    }
    if (l.closed && !nested) return 0;
    const std::uint64_t id = ++l.next;
    l.out.push_back({id, user, holder});
    return id;
}

}  // namespace

MachineUse::MachineUse(const char* user) {
    Loans& l = loans();
    std::unique_lock lock(l.mutex);
    id_ = lend(l, lock, user, std::this_thread::get_id());
}

MachineUse MachineUse::ForNewThread(const char* user) {
    Loans& l = loans();
    MachineUse use;
    std::unique_lock lock(l.mutex);
    use.id_ = lend(l, lock, user, std::thread::id());
    return use;
}

MachineUse::MachineUse(MachineUse&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

MachineUse& MachineUse::operator=(MachineUse&& other) noexcept {
    if (this != &other) {
        Return();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

MachineUse::~MachineUse() { Return(); }

void MachineUse::Return() {
    if (id_ == 0) return;
    Loans& l = loans();
    {
        std::lock_guard lock(l.mutex);
        std::erase_if(l.out, [&](const Loan& loan) { return loan.id == id_; });
    }
    id_ = 0;
    l.changed.notify_all();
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

MachineAlone::MachineAlone(std::chrono::steady_clock::time_point deadline) {
    Loans& l = loans();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(l.mutex);
    // Another build holds it: this one waits its turn within the same limit.
    if (!l.changed.wait_until(lock, deadline, [&] { return !l.freeing; })) return;
    // New loans wait from now on, so that the loans out only come back.
    l.freeing = true;
    l.freeingThread = self;
    if (l.changed.wait_until(lock, deadline, [&] { return !othersOut(l, self); })) {
        held_ = true;
        return;
    }
    l.freeing = false;
    l.freeingThread = {};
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
        l.freeing = false;
        l.freeingThread = {};
    }
    l.changed.notify_all();
}
