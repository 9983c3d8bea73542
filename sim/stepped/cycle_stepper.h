#pragma once
// Runs the automation cycle on simulated time, for tests: no loop thread, no sleeps, the same run every time.
//
//   qv::sim::CycleStepper stepper;             // installs its clock as the machine's time source
//   stepper.add([&](std::int64_t nowUs) { model.step(nowUs); });   // device models, fault scripts ...
//   stepper.run(25);                           // 25 x (time += one loop period, steppers, QVFauto::RunCycle)
//
// The clock serves the performance counter (IntervalTimer, DelayTimer, loop statistics), calendar time
// (GetTime, field-bus stop time, log stamps) and sleeps (qvf::control::SleepMs moves the clock on at once,
// so the field-bus restart delay and the loop's start pause cost no real time). Destroying the stepper
// restores the system clocks. One stepper at a time.
#include <cstdint>
#include <functional>
#include <vector>

#include "frameworklib/core/control/time_source.h"

class QVFauto;

namespace qv::sim {

class CycleStepper : public qvf::control::TimeSource {
public:
    using Stepper = std::function<void(std::int64_t nowUs)>;

    // Steps the given automation object, or QVFauto::Instance() at each run when none is given. The period is
    // that of the object's period selector unless set with setPeriodUs.
    explicit CycleStepper(QVFauto* automation = nullptr);
    ~CycleStepper() override;
    CycleStepper(const CycleStepper&) = delete;
    CycleStepper& operator=(const CycleStepper&) = delete;

    // Called once per cycle, in the order added, with the simulated time after the move and before the cycle.
    void add(Stepper stepper);
    // Runs cycles; stops after a cycle in which a field-bus error ended the loop (see ended). Returns the
    // cycles run.
    int run(int cycles);
    // Runs cycles until the condition holds (checked after each cycle) or maxCycles ran; true when it held.
    bool runUntil(const std::function<bool()>& done, int maxCycles);
    // Runs cycles for at least the given simulated time.
    int runFor(std::int64_t microseconds);

    // Simulated time: microseconds since the stepper's start point (never 0).
    std::int64_t nowUs() const;
    // Moves time on without a cycle (as a long wait of another thread would).
    void advanceUs(std::int64_t microseconds);
    std::int64_t periodUs() const;
    void setPeriodUs(std::int64_t microseconds) { periodUs_ = microseconds; }
    // Calendar time of the start point, in seconds since 1970 (default: the system's time when the stepper was
    // made, so that stamps left behind, such as the field bus's stop time, never lie ahead of the real clock
    // by more than the simulated time).
    void setWallStart(std::int64_t secondsSince1970) { wallStartUs_ = secondsSince1970 * 1'000'000; }
    // Cycles run so far by this stepper.
    int cycles() const { return cycles_; }
    // A field-bus error ended the loop; the test may then call QVFauto::FinishCycles as the loop thread would.
    bool ended() const { return ended_; }

    // TimeSource
    std::int64_t CounterNs() override;
    std::int64_t WallUs() override;
    void SleepMs(std::uint32_t milliseconds) override;

private:
    QVFauto* automation_;
    std::vector<Stepper> steppers_;
    std::int64_t periodUs_ = 0;  // 0: from the period selector
    std::int64_t wallStartUs_;
    int cycles_ = 0;
    bool ended_ = false;
    qvf::control::TimeSource* previous_ = nullptr;
};

}  // namespace qv::sim
