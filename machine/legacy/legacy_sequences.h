#pragma once
// The step sequences the motion PLC's unit runs each cycle: every action is a command bit, a busy bit that
// must rise within 1600 ms and fall within 90000 ms, and a completion event for the waiting caller.
#include <cstdint>
#include <initializer_list>

class Legacy_Motion_PLC;

namespace legacy {
constexpr int kStartLimitMs = 1600;
constexpr int kEndLimitMs = 90000;
constexpr int kTimeoutSlots = 35;

// Step time-outs: a slot that is not running starts and answers false; a running one answers true (and stops)
// once more than ms have passed since its start.
class PlcTimeouts {
public:
    bool Expired(int ms, int slot);
    void Reset(int slot);
    void ResetAll();

private:
    struct Slot {
        std::int64_t startMs = 0;
        bool running = false;
    } slots_[kTimeoutSlots];
};

enum class Step { IDLE, INIT, SET_PARMS, START, START2, WAIT_BEGIN, WAIT_RELEASE, WAIT_END, END, ERROR };
}  // namespace legacy

class LegacySequences {
public:
    // Idle states and stopped time-outs, as at every bus start.
    void Reset();
    // The sequences of one cycle, in their order, before the outputs and the SDO service.
    void Run(Legacy_Motion_PLC& u);
    // After the SDO service: the PLC's error flag, its code and the reset handshake.
    void HandleErrors(Legacy_Motion_PLC& u);

    legacy::PlcTimeouts timeouts;
    legacy::Step xMove = legacy::Step::IDLE, xHome = legacy::Step::IDLE, xJog = legacy::Step::IDLE;
    legacy::Step yMove = legacy::Step::IDLE, yJog = legacy::Step::IDLE;
    legacy::Step zMove = legacy::Step::IDLE, zHome = legacy::Step::IDLE, zJog = legacy::Step::IDLE;
    legacy::Step encoder = legacy::Step::IDLE;
    int wiping = 10, wiperMove = 10, errorReset = 10;

private:
    void encoderRead(Legacy_Motion_PLC& u);
    void buttons(Legacy_Motion_PLC& u);
    void pressureRoll(Legacy_Motion_PLC& u);
    void wiper(Legacy_Motion_PLC& u);
    void lampsAndCapping(Legacy_Motion_PLC& u);
    void xAxis(Legacy_Motion_PLC& u);
    void yAxis(Legacy_Motion_PLC& u);
    void zAxis(Legacy_Motion_PLC& u);
    void xMoveSequence(Legacy_Motion_PLC& u, bool plcError);
    void xHomeSequence(Legacy_Motion_PLC& u);
    void xJogSequence(Legacy_Motion_PLC& u);
    void yMoveSequence(Legacy_Motion_PLC& u, bool plcError);
    void yJogSequence(Legacy_Motion_PLC& u);
    void zMoveSequence(Legacy_Motion_PLC& u);
    void zHomeSequence(Legacy_Motion_PLC& u);
    void zJogSequence(Legacy_Motion_PLC& u);
    void raisePlcError(Legacy_Motion_PLC& u, int code);
    void finish(Legacy_Motion_PLC& u, int axis, legacy::Step& step, std::initializer_list<int> bits);
    void failWithoutEvent(Legacy_Motion_PLC& u, int axis);

    std::uint8_t lastButtons_[4] = {};
    int rollState_ = 0;
    std::int64_t rollTimerMs_ = -1;
    bool beeperOn_ = false;
    bool errorLatch_ = false;
    std::int32_t yStartPosition_ = 0;
};
