#pragma once
// The automation container: registered drivers and tasks, the bus start, and the cyclic loop thread.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <thread>

#include "corelib/threads/seq_lock.h"

class QVFdrv;
struct AxisRef;

// An error raised on the automation side, before the registry expands it.
struct AutoErrorQuery {
    QVFdrv* driver = nullptr;
    std::int32_t deviceId = 0;
    const char* deviceName = "";
    std::int32_t axis = -1;
    const char* axisName = "";
    std::int32_t code = 0;
    std::int32_t value1 = 0, value2 = 0, value3 = 0;
    const char* text = nullptr;
};

struct ErrorRecord;

// Expands the error, offers it to the automation object's error hook and then to the application, which posts
// it to the main panel when it accepts it.
void RaiseAutomationError(const AutoErrorQuery& query);
// Registers an error text for any device or none, any axis or none; sub 0 is the code's generic text.
void RegisterAutomationError(bool anyDevice, bool anyAxis, std::int32_t code, std::int32_t sub, const char* text,
                             std::int32_t flags);
// A switch of the application's command line (false without an application object).
bool AutomationSwitch(const char* name);

namespace qvfauto {
constexpr int kMaxDevices = 128;
constexpr int kMaxDrivers = 64;
constexpr int kMaxTasks = 127;
constexpr int kDebugImageSize = 384;
constexpr int kWarmUpCycles = 20;
// Restarts the bus start may ask for beyond one per node: each node may need one after its firmware update.
constexpr int kRestartMargin = 3;
// Period in microseconds for a selector, and whether the loop also wakes on received PDOs.
std::uint32_t PeriodUs(int selector);
bool WakesOnReceive(int selector);
}  // namespace qvfauto

class QVFauto {
public:
    using Task = void (*)(void* argument);

    QVFauto();
    // An object that never becomes the process's automation object (Instance): a stand-in that is never run.
    struct Unregistered {};
    explicit QVFauto(Unregistered) {}
    virtual ~QVFauto();
    QVFauto(const QVFauto&) = delete;
    QVFauto& operator=(const QVFauto&) = delete;

    // Slot 0: may the error be passed on to the application? The hook may rewrite it.
    virtual bool OnError(ErrorRecord& error) { return true; }
    // Slot 1: a status text for the operator while buses start.
    virtual void OnStatus(const char* text) {}
    // Slot 2.
    virtual bool Query() { return false; }

    static QVFauto* Instance();
    // True on the loop thread while it runs.
    static bool OnLoopThread();

    bool AddDevice(QVFdrv* driver);
    int AddTask(Task function, void* argument);
    // Whether the task is registered with that argument.
    bool HasTask(Task function, void* argument) const;
    QVFdrv* GetDevice(int index) const;
    int DeviceCount() const { return deviceCount_; }
    static void PostStatus(const char* text);
    bool StartLoop();
    void StopLoop();
    // One cycle of the loop: field-bus receive, error decision, PreCycle of every driver, bound inputs, Process,
    // the tasks (from the 21st cycle of the run on), bound outputs, PostCycle, send. The loop thread calls it
    // after each timer wait; a test calls it directly on simulated time. False when a field-bus error ends the
    // loop (the caller then calls FinishCycles).
    bool RunCycle();
    // What the loop does when it ends: releases waiting commands after a fatal error, unloads the drivers and
    // sends the outputs once more.
    void FinishCycles();
    // True from the loop's end (a field-bus error ended it, or a stop) until it runs again or a new build adds its
    // devices: nothing completes a motion of an axis meanwhile, whatever its completion event says.
    bool CyclesEnded() const { return cyclesEnded_.load(); }
    bool SaveDebugFlags();

    // Requests a jog or a move of one axis of a unit (values as QVFdrv::Jog and QVFdrv::Move; 0x80000000 keeps
    // a value) and waits for it: -2 without a unit, 2 when waitMs is 0, else the answer of WaitAxes.
    static int JogAxis(std::uint32_t waitMs, QVFdrv* unit, int axis, int on, int direction, std::int32_t speed,
                       std::int32_t acceleration, std::int32_t deceleration);
    static int MoveAxis(std::uint32_t waitMs, QVFdrv* unit, int axis, int mode, std::int32_t position,
                        std::int32_t speed, std::int32_t acceleration, std::int32_t deceleration,
                        std::int32_t further);
    // Waits for the completion events of all axes (a unit stands for its axis 0): 1 all ended without fault,
    // 0 time-out, -1 one reports a fault (error code or fault input). waitMs 0xFFFFFFFF waits without limit.
    static int WaitAxes(std::uint32_t waitMs, std::initializer_list<AxisRef> axes);
    // Drops one reference of a driver; the last one takes it out of the device table and destroys it.
    void ReleaseDriver(QVFdrv* driver);
    bool IsRunning() const { return thread_.joinable(); }
    // Raises a latched field-bus error once; false when the loop must end.
    static bool FieldbusError(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3, const char* text);

    // The loop's statistics, published whole by every cycle; monitors, pages and the web read them here.
    struct Statistics {
        std::int32_t cycles = 0;
        std::int32_t slowCycles = 0;
        std::int32_t slowPercent = 0;
        std::int32_t lateWakes = 0;
        std::int32_t receiveWakes = 0;
        std::int32_t receivePercent = 0;
        std::int64_t lastCycleNs = 0;
        std::int64_t longestCycleNs = 0;
        // The last cycle's work (receive through send, without the wait), when it began on the performance
        // counter (nanoseconds) and whether a received PDO rather than the timer woke it.
        std::int64_t lastWorkNs = 0;
        std::int64_t lastStartNs = 0;
        bool lastWokenByReceive = false;
        float averagePeriodMs = 0;
        float largestAveragePeriodMs = 0;
        std::int32_t sdoWrites = 0, sdoWriteBytes = 0, sdoWritesWindow = 0;
        std::int32_t sdoReads = 0, sdoReadBytes = 0, sdoReadsWindow = 0;
        std::int32_t pdosSentWindow = 0, pdosReceivedWindow = 0;
        std::int32_t devicePdosSent[qvfauto::kMaxDrivers] = {};
        std::int32_t devicePdosReceived[qvfauto::kMaxDrivers] = {};
    };
    Statistics Stats() const { return published_.Read(); }
    // Cycles begun so far (counted as each begins, before its wait).
    std::int32_t Cycles() const { return cycles_.load(std::memory_order_relaxed); }
    // The monitor's reset rows: the next cycle publishes the maximum as 0 and measures it again from there.
    void ResetLongestCycle() { resets_.fetch_or(kResetLongest, std::memory_order_relaxed); }
    void ResetLargestAveragePeriod() { resets_.fetch_or(kResetLargestAverage, std::memory_order_relaxed); }

    std::uint8_t debugImage[qvfauto::kDebugImageSize] = {};
    // 0: every 1 ms and after each received PDO, as the program's automation object starts unless a builder
    // chooses another period (the legacy units take 5 ms).
    std::uint8_t periodSelector = 0;
    std::int32_t slowThresholdMs = 0;
    std::uint32_t startDelayMs = 500;  // pause before the loop starts; tests shorten it

private:
    static constexpr std::uint8_t kResetLongest = 1, kResetLargestAverage = 2;

    void loop();
    void unloadDrivers();
    void prepareCycles();
    void updateStatistics(std::int64_t t0, std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4,
                          std::int64_t t5);

    int logSource_ = 0;
    // The loop thread's own statistics, the copy it publishes, and the reset rows asked for.
    Statistics stats_;
    qv::SeqLock<Statistics> published_;
    std::atomic<std::int32_t> cycles_{0};
    std::atomic<std::uint8_t> resets_{0};
    std::atomic<bool> run_{false};
    std::atomic<bool> cyclesEnded_{false};
    std::thread thread_;
    QVFdrv* devices_[qvfauto::kMaxDevices + 1] = {};
    int deviceCount_ = 0;
    Task tasks_[qvfauto::kMaxTasks + 1] = {};
    void* taskArguments_[qvfauto::kMaxTasks + 1] = {};

    // State of the running cycle sequence, set up by the first cycle of a run.
    struct CycleState {
        bool prepared = false;
        std::int32_t cycle = 0;      // cycles of this run; tasks start after the warm-up
        bool waited = false;         // the loop thread waited for its timer before this cycle
        bool wokenByReceive = false;
        std::int64_t waitStart = 0;  // counter before that wait
        std::int64_t threshold = 0;
        std::int64_t windowLength = 0;
        std::int64_t windowStart = 0;
        std::int32_t windowCycles = 0, windowSlowBase = 0, windowWakeBase = 0;
        std::uint32_t windowSentBase = 0, windowReceivedBase = 0;
        std::int32_t windowSdoWritesBase = 0, windowSdoReadsBase = 0;
        std::uint32_t deviceSentBase[qvfauto::kMaxDrivers] = {}, deviceReceivedBase[qvfauto::kMaxDrivers] = {};
        bool fatal = false;
        std::uint32_t fatalCode = 0;
    } cycleState_;
};

// Raises a field-bus or machine error: (code, sub-code, values, text); false when the loop must end.
inline bool FieldbusError(std::int32_t code, std::int32_t subcode = 0, std::int32_t value2 = 0,
                          std::int32_t value3 = 0, const char* text = nullptr) {
    return QVFauto::FieldbusError(code, subcode, value2, value3, text);
}

// Releases the driver held by a machine slot and clears the slot; an empty slot is left alone.
template <class T>
void ReleaseRef(QVFauto* automation, T** slot) {
    if (!slot || !*slot) return;
    QVFdrv* driver = *slot;
    *slot = nullptr;
    if (automation) automation->ReleaseDriver(driver);
    else if (QVFauto* instance = QVFauto::Instance()) instance->ReleaseDriver(driver);
}
