#pragma once
// Loans of the machine to the threads outside the machine layer that act on it across waits: a panel command, a RIP
// session's machine call, a web request that reads it, the printer control thread, the boot's machine steps. While a
// loan is out no stop and no build frees the machine's units (a stop that waited its limit keeps them and names the
// user); once the program's stop has been asked for no new loan is given, and a thread refused one leaves the machine
// alone.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class MachineUse {
public:
    // A loan to the calling thread. Refused once the program's stop was asked for (until a new machine object is
    // made), unless this thread holds one already; while a build frees the units it waits for their release, up to
    // the stop's limit.
    explicit MachineUse(const char* user);
    // A loan for a thread about to start, taken before it starts so that no stop or build comes between; it never
    // counts as the caller's own.
    static MachineUse ForNewThread(const char* user);
    MachineUse(MachineUse&& other) noexcept;
    MachineUse& operator=(MachineUse&& other) noexcept;
    MachineUse(const MachineUse&) = delete;
    MachineUse& operator=(const MachineUse&) = delete;
    ~MachineUse();

    explicit operator bool() const { return id_ != 0; }
    // Gives the loan back before the end of its scope.
    void Return();

private:
    MachineUse() = default;
    std::uint64_t id_ = 0;
};

// The users of the loans out, by name: the calling thread's own left out.
std::vector<std::string> MachineUsers();
// Waits until the loans of other threads are back, or the deadline; true when none is out.
bool MachineWaitUsers(std::chrono::steady_clock::time_point deadline);
// The program's stop: no new loan from now on; MachineOpenLoans (a new machine object) gives them again.
void MachineCloseLoans();
void MachineOpenLoans();
bool MachineLoansClosed();
// The machine held by the calling thread alone, for a build that releases the units: the loans of other threads
// are awaited up to the deadline, and new ones wait while it lasts. False when a loan was still out at the deadline
// (the machine is then not held).
class MachineAlone {
public:
    explicit MachineAlone(std::chrono::steady_clock::time_point deadline);
    MachineAlone(const MachineAlone&) = delete;
    MachineAlone& operator=(const MachineAlone&) = delete;
    ~MachineAlone();

    explicit operator bool() const { return held_; }
    // Lends the machine again before the end of the scope.
    void End();

private:
    bool held_ = false;
};
