#pragma once
// How the threads outside the machine layer hold the machine, so that no stop and no build frees a unit under them.
//
// The one rule: a thread of a layer above reaches the machine's units only while it holds the machine, on loan
// (MachineUse) for work that acts on it across waits, or for a read (MachineRead) that never waits for the machine.
// The machine layer's own calls (CTRL_GetStatus, CTRL_ExecuteCommand, ...) take a read themselves; pages and the
// panel reach the machine object through a MachineRead alone. The machine's own threads (the automation loop, the
// service, start-up and restart threads) are ordered by its lifecycle instead.
//
// Loans: while one is out no stop and no build frees the units (a stop that waited its limit keeps them and names
// the user); once the program's stop has been asked for no new loan is given, and a thread refused one leaves the
// machine alone. A restart asks the loans out back: their waits end (CtrlWaitsCut).
// Reads: tried, never waited for. While the units are being released (MachineRelease: a build, the loop's stop, the
// program's stop) a read is refused at once and the reader sees a machine not yet built; the release waits for the
// reads under way.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class PLOTTER;

class MachineUse {
public:
    // Why a loan was not given.
    enum class Refusal { None, Stopping, Rebuilding };

    // A loan to the calling thread. Refused once the program's stop was asked for (until a new machine object is
    // made), unless this thread holds one already; while a build or a restart holds the machine it waits for the
    // new units, up to the join limit (CtrlInitTiming), then is refused as Rebuilding.
    explicit MachineUse(const char* user);
    // The machine steps of the program's start (parameter pushes, the build, its start-up): a restart asked
    // meanwhile waits for them, and builds only when this start did not.
    static MachineUse ForStart(const char* user);
    // A loan for a thread about to start, taken before it starts so that no stop or build comes between; that
    // thread takes it as its own with Adopt.
    static MachineUse ForNewThread(const char* user);
    MachineUse(MachineUse&& other) noexcept;
    MachineUse& operator=(MachineUse&& other) noexcept;
    MachineUse(const MachineUse&) = delete;
    MachineUse& operator=(const MachineUse&) = delete;
    ~MachineUse();

    explicit operator bool() const { return id_ != 0; }
    Refusal Refused() const { return refusal_; }
    // The calling thread holds this loan from now on (a loan taken for it with ForNewThread).
    void Adopt();
    // Gives the loan back before the end of its scope.
    void Return();

private:
    MachineUse() = default;
    std::uint64_t id_ = 0;
    Refusal refusal_ = Refusal::None;
};

// A read of the machine for a call that does not wait. Never waits itself: refused at once while the units are
// being released, and then it shows a machine not yet built (no units, nothing set). Nested reads, reads of a
// thread that holds a loan and reads of the machine's own threads are given at once.
class MachineRead {
public:
    MachineRead();
    ~MachineRead();
    MachineRead(const MachineRead&) = delete;
    MachineRead& operator=(const MachineRead&) = delete;

    // False while the units are being released by another thread.
    explicit operator bool() const { return held_; }
    // The machine object to look at, or one never built while refused: read only, since what a refused read shows
    // is no machine to act on. Only through a named read, never a temporary one, so that the read lasts as long as
    // what is read of it.
    const PLOTTER& operator*() const&;
    const PLOTTER* operator->() const&;
    const PLOTTER& operator*() const&& = delete;
    const PLOTTER* operator->() const&& = delete;
    // The machine object to act on (store, switch, move): null while refused.
    PLOTTER* Given() const&;
    PLOTTER* Given() const&& = delete;

private:
    bool held_ = false;
    bool counted_ = false;
};

// The units being released by the calling thread (a build, the loop's stop, the machine's end): reads of other
// threads are refused from now on, and those under way are awaited up to the deadline. False when one was still
// under way then (nothing is released; reads are given again).
class MachineRelease {
public:
    explicit MachineRelease(std::chrono::steady_clock::time_point deadline);
    MachineRelease(const MachineRelease&) = delete;
    MachineRelease& operator=(const MachineRelease&) = delete;
    ~MachineRelease();

    explicit operator bool() const { return held_; }
    // Reads are given again (the new units are in place).
    void End();

private:
    bool held_ = false;
};

// True while a thread releases the units, or waits for the reads under way to release them.
bool MachineReleasing();
// True while a build or a restart holds the machine alone, or waits for the loans out to hold it.
bool MachineAloneAsked();
// The users of the loans out, by name: the calling thread's own left out.
std::vector<std::string> MachineUsers();
// Waits until the loans of other threads are back, or the deadline; true when none is out.
bool MachineWaitUsers(std::chrono::steady_clock::time_point deadline);
// Waits until the loans of the program's start (ForStart) are back, or the deadline; true when none is out.
bool MachineWaitStart(std::chrono::steady_clock::time_point deadline);
// The program's stop: no new loan from now on; MachineOpenLoans (a new machine object) gives them again.
void MachineCloseLoans();
void MachineOpenLoans();
bool MachineLoansClosed();
// A restart asks the machine back from the threads that hold it now: their work ends (CtrlWaitsCut). Loans and
// reads taken from now on are not concerned. The request stands until MachineLiftCut with what this returned (a
// refused restart lifts it, so that the holders' waits work again).
std::uint64_t MachineCutHolds();
void MachineLiftCut(std::uint64_t request);
// True on a thread whose loan or read began before a request that stands.
bool MachineHoldCut();
// True on a thread that holds a read of its own (no loan, not one of the machine's threads) while another thread's
// release of the units waits for it: its waits end at once.
bool MachineReadAskedBack();
// The calling thread is one of the machine's own (the automation loop, a service, start-up or restart thread),
// for the life of the object: its reads are ordered by the machine's lifecycle and never refused.
class MachineOwnThread {
public:
    MachineOwnThread();
    ~MachineOwnThread();
    MachineOwnThread(const MachineOwnThread&) = delete;
    MachineOwnThread& operator=(const MachineOwnThread&) = delete;
};

// The machine held by the calling thread alone, for a build or a restart that releases the units: the loans of
// other threads are awaited up to the deadline, and new ones wait while it lasts. False when a loan was still out
// at the deadline (the machine is then not held). Held again by the same thread, it is held at once.
class MachineAlone {
public:
    explicit MachineAlone(std::chrono::steady_clock::time_point deadline);
    MachineAlone(const MachineAlone&) = delete;
    MachineAlone& operator=(const MachineAlone&) = delete;
    ~MachineAlone();

    explicit operator bool() const { return held_; }
    // Lends the machine again before the end of the scope; an inner hold of the same thread leaves that to the
    // outer one.
    void End();

private:
    bool held_ = false;
    bool outer_ = false;
};
