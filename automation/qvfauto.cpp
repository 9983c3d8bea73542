/*
 * Runs the automation cycle: a high-priority thread waits for its period, receives the field-bus
 * PDOs, takes the drivers and tasks through their phases, sends the outputs and publishes timing
 * statistics. Drivers and tasks are added first, StartLoop then brings up the bus and the thread,
 * and StopLoop joins the thread before closing the bus. Errors raised on the loop thread go
 * through a queue, while those of other threads are delivered directly. A fatal bus error ends the
 * cycles, and FinishCycles then releases waiting threads, rests the outputs and unloads the
 * drivers.
 */
#include "automation/qvfauto.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/loop_errors.h"
#include "automation/qvfdrv.h"
#include "corelib/system/iplatform.h"
#include "corelib/system/platform_manager.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"
#include "platform/timer/periodic_timer.h"

using namespace qvfauto;

namespace {

// Set by the constructor, so the most recently built object is the current one. It is null before
// the first and after that object's destruction, which is why its users test it.
QVFauto* g_instance = nullptr;

constexpr const char* kDebugFile = "debug.dat";

// The text is passed as an argument to "%s", so percent signs inside it are printed as they are.
void loopLog(int source, const char* text) { EventLogger::Instance().Printf(source, "%s", text); }
int registerLoopSource(const char* name) { return EventLogger::Instance().RegisterSource(name); }

// The attribute lets the compiler check the arguments, from the third on, against the format in
// the second.
void logf(int source, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logf(int source, const char* format, ...) {
    // Longer messages are cut to 511 characters and the closing zero.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    loopLog(source, text);
}

// The field-bus error texts and the device texts of driver initialisation.
void registerFieldBusErrors() {
    // Code and sub code together select a text. Code 421, for example, has six rows for particular
    // causes, and its row with sub code 0 holds the general text.
    static const struct {
        std::int32_t code, sub;
        const char* text;
        std::int32_t flags;
    } rows[] = {
        {401, -38, "<FieldBus Init failure>|<Firmware timeout>", 0x90},
        {401, -37, "<FieldBus Init failure>|<Board already in use>", 0x90},
        {401, -35, "<FieldBus Init failure>|<Unsupported interface type>", 0x90},
        {401, -34, "<FieldBus Init failure>|<Interface not found>", 0x90},
        {401, -32, "<FieldBus Init failure>|<Firmware mismatch>", 0x90},
        {401, -31, "<FieldBus Init failure>|<Interface already in use>", 0x90},
        {401, -30, "<FieldBus Init failure>|<Interface communication failed>", 0x90},
        {401, -29, "<FieldBus Init failure>|<Firmware download error>", 0x90},
        {401, -25, "<FieldBus Init failure>|<VCI Driver error>", 0x90},
        {401, -24, "<FieldBus Init failure>|<Interface error>", 0x90},
        {401, 0, "<FieldBus Init failure>", 0x90},
        {402, 0, "<FieldBus Init failure>|<InitInterface failed>", 0x90},
        {403, 0, "<FieldBus Init failure>|<Can't set SDO timeout>", 0x90},
        {404, 0, "<FieldBus Init failure>|<Can't add node>", 0x90},
        {405, 0, "<FieldBus Init failure>|<Can't create TxPDO>", 0x90},
        {406, 0, "<FieldBus Init failure>|<Can't create RxPDO>", 0x90},
        {407, 0, "<FieldBus>|<Node not found>", 0x90},
        {408, 0, "<FieldBus>|<Can't set nodeguarding refresh>", 0x90},
        {409, 0, "<FieldBus>|<Can't set nodeguarding retry>", 0x90},
        {410, 0, "<FieldBus>|<Can't start node>", 0x90},
        {411, 0, "<FieldBus>|<PDO read failure>", 0},
        {412, 0, "<FieldBus>|<PDO write failure>", 0},
        {413, 0, "<FieldBus>|<SDO read failure>", 0},
        {414, 4, "<FieldBus>|<SDO write failure>|<Invalid parameter>", 0},
        {414, 0, "<FieldBus>|<SDO write failure>", 0},
        {415, 0, "<FieldBus>|<EMCY read failure>", 0},
        {416, 0, "<FieldBus>|<SYNC read failure>", 0},
        {417, 0, "<FieldBus>|<EVENT read failure>", 0},
        {418, 0, "<FieldBus>|<Device failure>", 0},
        {419, 0, "<FieldBus>|<Nodeguard failure>", 0},
        {420, 0, "<FieldBus>|<Heartbeat failure>", 0},
        {421, 1, "<FieldBus>|<Data Link Layer failure>|<Rx Queue Overrun>", 0x90},
        {421, 2, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Overrun>", 0x90},
        {421, 4, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Bus Off>", 0x90},
        {421, 8, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Error Bit Set>", 0x90},
        {421, 16, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Error Bit Reset>", 0x90},
        {421, 32, "<FieldBus>|<Data Link Layer failure>|<Tx Queue Overrun>", 0x90},
        {421, 0, "<FieldBus>|<Data Link Layer failure>", 0x90},
        {422, 0, "<FieldBus>|<TxPDO event triggered>", 0x90},
        {423, 0, "<FieldBus>|<RxPDO event triggered>", 0x90},
        {424, 0, "<FieldBus>|<Queue overrun>", 0x90},
        {425, 0, "<FieldBus>|<Internal queue overrun>", 0x90},
        {426, 0, "<FieldBus>|<Node not connected>", 0},
        {450, 0, "<FieldBus>|<Can't set producer heartbeat time>", 0x90},
        {451, 0, "<FieldBus>|<Can't set consumer heartbeat time>", 0x90},
    };
    for (const auto& r : rows) RegisterAutomationError(false, false, r.code, r.sub, r.text, r.flags);
    static const struct {
        std::int32_t code;
        const char* text;
        std::int32_t flags;
    } device[] = {
        {428, "$u|<Initialization failed>", 0x10}, {429, "$u|<Invalid firmware>", 0x10},
        {430, "$u|<Upgrade failed>", 0x10},       {431, "$u|<Missing configuration file>", 0x10},
        {432, "$u|<Device has an invalid configuration>", 0x10}, {433, "$u|<Invalid configuration data>", 0x10},
        {434, "$u|<Invalid parameter>|", 0x10030}, {435, "$u|<Device mismatch>", 0x10},
    };
    // These rows are registered for any device, whereas the bus rows above belong to none.
    for (const auto& r : device) RegisterAutomationError(true, false, r.code, 0, r.text, r.flags);
}

}  // namespace

namespace {

void deliverAutomationError(const AutoErrorQuery& query) {
    QVFapp* app = QVFapp::Instance();
    if (!app) {
        // Without the framework the error still leaves a trace.
        logf(0, "SetError: #%d %s %d %d %d", query.code, query.deviceName ? query.deviceName : "", query.value1,
             query.value2, query.value3);
        return;
    }
    ErrorRecord q;
    // ErrorRecord is filled from pointers that may be null, so missing texts are replaced by empty
    // ones.
    q.deviceId = query.deviceId;
    q.deviceName = query.deviceName ? query.deviceName : "";
    q.axis = query.axis;
    q.axisName = query.axisName ? query.axisName : "";
    q.code = query.code;
    q.value1 = query.value1;
    q.value2 = query.value2;
    q.value3 = query.value3;
    q.message = query.text ? query.text : "";
    std::unique_ptr<ErrorRecord> record = app->ExpandError(q, false);
    // No record means there is nothing to report.
    if (!record) return;
    // The current object sees the expanded error first and can suppress it by returning false;
    // otherwise the record passes to the application, which then owns it.
    if (g_instance && !g_instance->OnError(*record)) return;
    app->OfferError(std::move(record));
}

// The loop thread's errors go through this queue; every other thread's are delivered at once.
LoopErrors& loopErrors() {
    // Built on first use, so the queue exists even when an error is raised while other static
    // objects are still being set up.
    static LoopErrors queue(&deliverAutomationError);
    return queue;
}
// The default id belongs to no running thread, so while no loop runs every thread counts as
// outside it.
std::atomic<std::thread::id> g_loopThread{};

}  // namespace

// On the loop thread an error is only queued, so the cycle is not held up by expanding and
// delivering it. If the queue is full the error is dropped and just a log line remains. Before the
// queue is started, or on any other thread, delivery happens within this call.
void RaiseAutomationError(const AutoErrorQuery& query) {
    if (std::this_thread::get_id() == g_loopThread.load(std::memory_order_relaxed) && loopErrors().Running()) {
        if (!loopErrors().Push(query)) loopLog(0, "Automation error dropped: the error queue is full");
        return;
    }
    deliverAutomationError(query);
}

void RegisterAutomationError(bool anyDevice, bool anyAxis, std::int32_t code, std::int32_t sub, const char* text,
                             std::int32_t flags) {
    // Without an application object the registration is skipped silently, so errors have to be
    // registered after it exists.
    if (QVFapp* app = QVFapp::Instance())
        app->RegisterError(anyDevice ? ErrorDevice::any() : nullptr, anyAxis ? ErrorAxis::Any : ErrorAxis::None, code,
                           sub, 0, 0, text ? text : "", flags);
}

bool AutomationSwitch(const char* name) {
    QVFapp* app = QVFapp::Instance();
    return app && app->HasSwitch(name);
}

// Selectors 2 to 5 mean 1 to 4 ms, so 3 gives 2000 us. Selector 0 is also 1 ms, and anything else,
// including 1, gives 5 ms.
std::uint32_t qvfauto::PeriodUs(int selector) {
    if (selector == 0) return 1000;
    if (selector >= 2 && selector <= 5) return static_cast<std::uint32_t>(selector - 1) * 1000;
    return 5000;
}

// With selector 0 a received message can end the wait early, and the 1 ms period is then the
// longest wait.
bool qvfauto::WakesOnReceive(int selector) { return selector == 0; }

QVFauto::QVFauto() { g_instance = this; }

QVFauto::~QVFauto() {
    // The thread uses this object, so it must have ended before the members go.
    StopLoop();
    // Cleared only if it still points here, so that destroying an older object leaves a newer one
    // registered.
    if (g_instance == this) g_instance = nullptr;
}

QVFauto* QVFauto::Instance() { return g_instance; }

bool QVFauto::OnLoopThread() { return std::this_thread::get_id() == g_loopThread.load(std::memory_order_relaxed); }

// Appends a driver and gives it and its node one shared log source under the driver's name.
// Returns false for null or a full table, and the driver is then not taken. The node has to be
// attached before this call to get its log source.
bool QVFauto::AddDevice(QVFdrv* driver) {
    // The per-device statistics hold 64 drivers; the table keeps an empty end slot.
    if (!driver || deviceCount_ >= kMaxDrivers) return false;
    // A new build's devices: their motions are the next loop's.
    cyclesEnded_ = false;
    devices_[deviceCount_++] = driver;
    int source = registerLoopSource(driver->name);
    driver->logSource = static_cast<std::uint8_t>(source);
    if (driver->node) driver->node->logSource = static_cast<std::uint8_t>(source);
    return true;
}

// Returns the slot of the task, or -1 for a null function or a full table. Adding the same
// function with the same argument again returns the existing slot, so it still runs once per
// cycle.
int QVFauto::AddTask(Task function, void* argument) {
    if (!function) return -1;
    for (int i = 0; i < kMaxTasks; ++i) {
        // Slots are filled from the front without holes; HasTask and RunCycle rely on this by
        // stopping at the first empty one.
        if (!tasks_[i]) {
            tasks_[i] = function;
            taskArguments_[i] = argument;
            return i;
        }
        if (tasks_[i] == function && taskArguments_[i] == argument) return i;
    }
    return -1;
}

// Returns -2 for a missing unit or bad axis number and 2 when the jog was started without waiting;
// otherwise the result of the wait.
int QVFauto::JogAxis(std::uint32_t waitMs, QVFdrv* unit, int axis, int on, int direction, std::int32_t speed,
                     std::int32_t acceleration, std::int32_t deceleration) {
    if (!unit || axis < 0 || axis >= qvfdrv::kAxes) return -2;
    unit->Jog(axis, on, direction, speed, acceleration, deceleration);
    if (waitMs == 0) return 2;
    return WaitAxes(waitMs, {unit->axis[axis]});
}

// Starts the motion and, unless waitMs is 0, blocks the caller until WaitAxes returns. The wait
// depends on the cycle to complete the axis, so it belongs on a command thread and not on the loop
// thread.
int QVFauto::MoveAxis(std::uint32_t waitMs, QVFdrv* unit, int axis, int mode, std::int32_t position,
                      std::int32_t speed, std::int32_t acceleration, std::int32_t deceleration, std::int32_t further) {
    if (!unit || axis < 0 || axis >= qvfdrv::kAxes) return -2;
    unit->Move(axis, mode, position, speed, acceleration, deceleration, further);
    if (waitMs == 0) return 2;
    return WaitAxes(waitMs, {unit->axis[axis]});
}

int QVFauto::WaitAxes(std::uint32_t waitMs, std::initializer_list<AxisRef> axes) {
    return QVFdrv::WaitAll(axes, waitMs);
}

// Gives back one use of the driver; the last one takes it out of the table and deletes it, so the
// pointer must not be used afterwards.
void QVFauto::ReleaseDriver(QVFdrv* driver) {
    if (!driver) return;
    if (--driver->useCount > 0) return;
    // A destroyed driver must not stay in the table the cycle walks.
    for (int i = 0; i < deviceCount_; ++i) {
        if (devices_[i] != driver) continue;
        // Closes the gap and copies the empty end slot along. Removing index 1 of A, B, C leaves
        // A, C, null.
        for (int j = i; j < deviceCount_; ++j) devices_[j] = devices_[j + 1];
        --deviceCount_;
        break;
    }
    delete driver;
}

bool QVFauto::HasTask(Task function, void* argument) const {
    for (int i = 0; i < kMaxTasks && tasks_[i]; ++i)
        if (tasks_[i] == function && taskArguments_[i] == argument) return true;
    return false;
}

QVFdrv* QVFauto::GetDevice(int index) const {
    // Unused slots are null, so an index past the last driver also gives null.
    return index >= 0 && index < kMaxDevices ? devices_[index] : nullptr;
}

void QVFauto::PostStatus(const char* text) {
    if (g_instance) g_instance->OnStatus(text);
}

// Clears the latched bus error, raises it as an automation error and returns whether the bus can
// go on. Callers must fetch the error with GetError first, because it is cleared before it is
// raised.
bool QVFauto::FieldbusError(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3, const char* text) {
    bool goOn = FieldBus::ClearError();
    AutoErrorQuery q;
    q.code = code;
    q.value1 = v1;
    q.value2 = v2;
    q.value3 = v3;
    q.text = text;
    RaiseAutomationError(q);
    return goOn;
}

// Loads the debug flags, starts the bus and then the loop thread. Returns false only if the bus
// could not be started, and the drivers and nodes are gone by then. With -no_auto it returns true
// without a bus or a thread.
bool QVFauto::StartLoop() {
    logSource_ = registerLoopSource("A.Loop");
    {
        // Left by a save stopped before its rename; the monitors save the flags only once the loop runs.
        qvf::removeStaleTemporaries(kDebugFile);
        std::ifstream in(kDebugFile, std::ios::binary);
        std::uint8_t image[kDebugImageSize];
        // A missing or short file leaves debugImage untouched by the read; the default then clears
        // bits 0 and 2 of every entry and sets bit 1, so 0x35 becomes 0x32.
        if (in.read(reinterpret_cast<char*>(image), sizeof image) && in.gcount() == kDebugImageSize) {
            std::memcpy(debugImage, image, sizeof image);
        } else {
            for (auto& b : debugImage) b = static_cast<std::uint8_t>((b & ~0x05) | 0x02);
        }
    }
    for (int i = 0; i < deviceCount_ && i < kMaxDrivers; ++i) {
        QVFdrv* d = devices_[i];
        if (!d || !d->node || d->node->line > 2) continue;
        std::uint8_t b = debugImage[d->node->line * 128 + (d->node->nodeId & 0x7F)];
        d->debugFlags = b & 0x07;
        d->node->traceSent = (b >> 4) & 1;
        d->node->traceReceived = (b >> 5) & 1;
    }
    registerFieldBusErrors();
    const bool automatic = !AutomationSwitch("-no_auto");
    if (automatic) {
        // With -debug_auto the bus is not started, but the cycle thread below still runs.
        if (!AutomationSwitch("-debug_auto")) {
            int restarts = 0;
            // The number of restarts allowed grows with the number of nodes and is fixed before
            // the first attempt, so the loop is sure to end.
            const int maxRestarts = FieldBus::NodeCount() + kRestartMargin;
            for (;;) {
                if (FieldBus::Start(&QVFauto::PostStatus)) break;
                fieldbus::LatchedError e = FieldBus::GetError();
                if (e.code == fieldbus::ErrRestartRequired && restarts++ < maxRestarts) {
                    logf(logSource_, "Acc.Connect: restart required...");
                    continue;
                }
                // A restart that keeps being required is reported like any other start failure.
                FieldbusError(e.code ? e.code : fieldbus::ErrInitFailure, e.value1, e.value2, e.value3, e.text);
                // Drivers hold pointers to their nodes, so they are unloaded before the nodes are
                // deleted.
                unloadDrivers();
                FieldBus::Stop();
                FieldBus::DeleteNodes();
                return false;
            }
        }
    }
    // Noted before the loop starts: a loop that ends at once unloads the drivers on its own thread.
    for (int i = 0; i < deviceCount_; ++i) {
        QVFdrv* d = devices_[i];
        if (d && d->version[0] && QVFapp::Instance()) QVFapp::Instance()->AddVersion(d->name, d->version);
    }
    if (automatic) {
        qvf::control::SleepMs(startDelayMs);
        logf(logSource_, "Starting automation loop");
        // Makes the new thread begin with fresh statistics instead of those of an earlier loop.
        cycleState_.prepared = false;
        cyclesEnded_ = false;
        // Set before the thread exists, as the loop would otherwise find it false and end at once.
        // The error queue is likewise started first, so that errors of the first cycle can be
        // queued.
        run_ = true;
        loopErrors().Start();
        // An earlier thread must have been joined by StopLoop first: assigning to a std::thread
        // that is still joinable ends the program.
        thread_ = std::thread([this] { loop(); });
    }
    return true;
}

// Does nothing if no loop was started or it has already been stopped. A loop that ended by itself
// after a fatal error is still joinable, so this call is needed then too. It must not be made on
// the loop thread, which cannot join itself.
void QVFauto::StopLoop() {
    if (!thread_.joinable()) return;
    run_ = false;
    thread_.join();
    // The queue and the bus are closed only after the join, because the ending loop still raises
    // errors and sends its last PDOs.
    loopErrors().Stop();
    FieldBus::Stop();
    FieldBus::DeleteNodes();
}

bool QVFauto::SaveDebugFlags() {
    for (int i = 0; i < deviceCount_ && i < kMaxDrivers; ++i) {
        QVFdrv* d = devices_[i];
        if (!d || !d->node || d->node->line > 2) continue;
        std::uint8_t& b = debugImage[d->node->line * 128 + (d->node->nodeId & 0x7F)];
        // The mask 0x37 covers the five flags kept here; bits 3, 6 and 7 keep their value. Debug
        // flags of 2 with sent messages traced give 0x12.
        b = static_cast<std::uint8_t>((b & ~0x37) | (d->debugFlags & 0x07) | (d->node->traceSent ? 0x10 : 0) |
                                      (d->node->traceReceived ? 0x20 : 0));
    }
    // A failure to write the flags is not an error of the machine.
    qvf::writeFileSafely(kDebugFile, debugImage, sizeof debugImage);
    return true;
}

void QVFauto::unloadDrivers() {
    for (int i = 0; i < deviceCount_; ++i) {
        if (devices_[i]) devices_[i]->Unload();
        else logf(logSource_, "Internal error: drvs[%d]->unload = NULL", i);
    }
    // The whole tables are cleared, not just the used part, so no pointer to an unloaded driver
    // stays behind and the next build starts at slot 0.
    for (auto& d : devices_) d = nullptr;
    for (auto& t : tasks_) t = nullptr;
    for (auto& a : taskArguments_) a = nullptr;
    deviceCount_ = 0;
}

// Resets the state of the cycle and opens the first statistics window, which lasts 10 s; later
// ones last 1 s. The log source and threshold get defaults here because RunCycle can also be
// called without StartLoop.
void QVFauto::prepareCycles() {
    CycleState& c = cycleState_;
    c = CycleState{};
    c.prepared = true;
    cyclesEnded_ = false;
    if (logSource_ == 0) logSource_ = registerLoopSource("A.Loop");
    if (slowThresholdMs == 0) slowThresholdMs = 10;
    c.threshold = qvf::control::MsToTicks(slowThresholdMs);
    c.windowLength = qvf::control::MsToTicks(10'000);
    auto& bus = FieldBus::Stats();
    c.windowStart = qvf::control::PerformanceCounter();
    // The PDO counters keep running across cycles, so a window remembers their value at its start
    // and later takes the difference.
    c.windowSentBase = bus.pdosSent;
    c.windowReceivedBase = bus.pdosReceived;
}

// Does one full cycle and returns false once a bus error was fatal; from then on further calls
// return false at once. It works both behind the timer wait of the loop and when called directly,
// in which case it prepares itself and counts the cycle on its own.
bool QVFauto::RunCycle() {
    CycleState& c = cycleState_;
    if (!c.prepared) prepareCycles();
    if (c.fatal) return false;
    const std::int64_t t1 = qvf::control::PerformanceCounter();
    const bool waited = c.waited;
    // A cycle is timed from the start of the wait in front of it, so a late wake-up shows in its
    // duration.
    const std::int64_t t0 = waited ? c.waitStart : t1;
    c.waited = false;
    if (!waited) {
        // Without a timer wait in front, the cycle's statistics start here.
        c.wokenByReceive = false;
        FieldBus::ResetStatistics();
        stats_.cycles = cycles_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    ++c.cycle;
    if (!FieldBus::ReceivePDOs()) {
        fieldbus::LatchedError e = FieldBus::GetError();
        // An error that the bus can recover from is reported, and the cycle carries on.
        if (!FieldbusError(e.code, e.value1, e.value2, e.value3, e.text)) {
            c.fatal = true;
            c.fatalCode = static_cast<std::uint32_t>(e.code);
            return false;
        }
    }
    const std::int64_t t2 = qvf::control::PerformanceCounter();
    // Each phase goes through all drivers before the next begins, so every driver has its inputs
    // copied before the first one processes, whatever their order in the table.
    for (int i = 0; i < deviceCount_; ++i) devices_[i]->PreCycle();
    for (int i = 0; i < deviceCount_; ++i) devices_[i]->CopyInputs();
    for (int i = 0; i < deviceCount_; ++i) devices_[i]->CopyAxisOutputs();
    for (int i = 0; i < deviceCount_; ++i) devices_[i]->Process();
    const std::int64_t t3 = qvf::control::PerformanceCounter();
    // The tasks are held back during the first kWarmUpCycles cycles, while the drivers already
    // run.
    if (c.cycle > kWarmUpCycles)
        for (int i = 0; i < kMaxTasks && tasks_[i]; ++i) tasks_[i](taskArguments_[i]);
    // Outputs are copied after the tasks, so what a task sets goes out with the send of the same
    // cycle.
    for (int i = 0; i < deviceCount_; ++i) devices_[i]->CopyOutputs();
    for (int i = 0; i < deviceCount_; ++i) devices_[i]->PostCycle();
    const std::int64_t t4 = qvf::control::PerformanceCounter();
    if (!FieldBus::SendPDOs()) {
        fieldbus::LatchedError e = FieldBus::GetError();
        if (!FieldbusError(e.code, e.value1, e.value2, 0, nullptr)) {
            c.fatal = true;
            c.fatalCode = static_cast<std::uint32_t>(e.code);
            return false;
        }
    }
    updateStatistics(t0, t1, t2, t3, t4, qvf::control::PerformanceCounter());
    return true;
}

// The times mark the start of the wait (t0), the wake-up (t1), the end of receiving (t2), of
// driver processing (t3), of tasks and output copying (t4) and of sending (t5), all in
// nanoseconds.
void QVFauto::updateStatistics(std::int64_t t0, std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4,
                               std::int64_t t5) {
    CycleState& c = cycleState_;
    auto& bus = FieldBus::Stats();
    const std::int64_t duration = t5 - t0;
    stats_.lastCycleNs = duration;
    stats_.lastWorkNs = t5 - t1;
    stats_.lastStartNs = t1;
    stats_.lastWokenByReceive = c.wokenByReceive;
    if (duration > stats_.longestCycleNs) stats_.longestCycleNs = duration;
    // The SDO counters start again with each ResetStatistics, so the cycle's values are added to
    // the running totals.
    std::uint32_t writes = bus.sdoWrites, reads = bus.sdoReads;
    stats_.sdoWrites += static_cast<std::int32_t>(writes);
    stats_.sdoWriteBytes += static_cast<std::int32_t>(bus.sdoWriteBytes.load());
    stats_.sdoReads += static_cast<std::int32_t>(reads);
    stats_.sdoReadBytes += static_cast<std::int32_t>(bus.sdoReadBytes.load());
    ++c.windowCycles;
    // windowCycles was just incremented, so the divisions below never divide by zero. Percentages
    // are cut to whole numbers: 3 slow cycles out of 200 give 1. A window of 1 s with 200 cycles
    // averages 5 ms.
    if (t5 - c.windowStart > c.windowLength) {
        stats_.slowPercent = (stats_.slowCycles - c.windowSlowBase) * 100 / c.windowCycles;
        stats_.receivePercent = (stats_.receiveWakes - c.windowWakeBase) * 100 / c.windowCycles;
        stats_.averagePeriodMs = static_cast<float>((t5 - c.windowStart) / 1e6 / c.windowCycles);
        if (stats_.averagePeriodMs > stats_.largestAveragePeriodMs)
            stats_.largestAveragePeriodMs = stats_.averagePeriodMs;
        stats_.sdoWritesWindow = stats_.sdoWrites - c.windowSdoWritesBase;
        stats_.sdoReadsWindow = stats_.sdoReads - c.windowSdoReadsBase;
        stats_.pdosSentWindow = static_cast<std::int32_t>(bus.pdosSent - c.windowSentBase);
        stats_.pdosReceivedWindow = static_cast<std::int32_t>(bus.pdosReceived - c.windowReceivedBase);
        // Drivers without a node are skipped and keep their old figures. The base values are
        // renewed per device, so each window counts its own messages only.
        for (int i = 0; i < deviceCount_ && i < kMaxDrivers; ++i) {
            ACC_DEV* n = devices_[i]->node;
            if (!n) continue;
            stats_.devicePdosSent[i] = static_cast<std::int32_t>(n->pdosSent - c.deviceSentBase[i]);
            stats_.devicePdosReceived[i] = static_cast<std::int32_t>(n->pdosReceived - c.deviceReceivedBase[i]);
            c.deviceSentBase[i] = n->pdosSent;
            c.deviceReceivedBase[i] = n->pdosReceived;
        }
        c.windowStart = t5;
        c.windowLength = qvf::control::MsToTicks(1'000);
        c.windowCycles = 0;
        c.windowSlowBase = stats_.slowCycles;
        c.windowWakeBase = stats_.receiveWakes;
        c.windowSentBase = bus.pdosSent;
        c.windowReceivedBase = bus.pdosReceived;
        c.windowSdoWritesBase = stats_.sdoWrites;
        c.windowSdoReadsBase = stats_.sdoReads;
    }
    // Tested after the window was closed, so a slow cycle that ends a window counts towards the
    // next one.
    if (duration > c.threshold) {
        ++stats_.slowCycles;
        // Here the wait alone was over the threshold, so the delay came before any work of the
        // cycle.
        if (t1 - t0 > c.threshold) ++stats_.lateWakes;
        // SDO times are in microseconds. A 25 ms cycle with 18 ms of SDO transfers leaves 7 ms, so
        // with the default 10 ms threshold it counts as slow but is not logged. Widening before
        // the sum and product avoids a 32-bit overflow.
        std::int64_t sdoNs = (static_cast<std::int64_t>(bus.sdoWriteTime) + bus.sdoReadTime) * 1000;
        if (duration - sdoNs > c.threshold) {
            logf(logSource_, "Cycle Abs:%dms, MxAbs:%dms, Avg:%.1fms, MxAvg:%.1fms, SC:%d FL:%d",
                 static_cast<int>(duration / 1000000), static_cast<int>(stats_.longestCycleNs / 1000000),
                 stats_.averagePeriodMs, stats_.largestAveragePeriodMs, stats_.slowCycles, stats_.receiveWakes);
            if (writes || reads)
                logf(logSource_, "TxSdo: %u=%ums, RxSdo: %u=%ums", writes, bus.sdoWriteTime / 1000, reads,
                     bus.sdoReadTime / 1000);
            logf(logSource_, "Slp: %.3f Rcv: %.3f, Rd+Exc: %.3f, Fnc+Wr: %.3f, Send: %.3f", (t1 - t0) / 1e6,
                 (t2 - t1) / 1e6, (t3 - t2) / 1e6, (t4 - t3) / 1e6, (t5 - t4) / 1e6);
        }
    }
    // The reset rows take effect in what this cycle publishes; the maxima grow again from the next one.
    if (resets_.load(std::memory_order_relaxed) != 0) {
        // Reading and clearing in one step keeps a request that another thread sets at this moment
        // for the next cycle.
        const std::uint8_t resets = resets_.exchange(0, std::memory_order_relaxed);
        if (resets & kResetLongest) stats_.longestCycleNs = 0;
        if (resets & kResetLargestAverage) stats_.largestAveragePeriodMs = 0;
    }
    // Published last, so that readers get figures which all belong to the same finished cycle.
    published_.Publish(stats_);
}

// Ends a run of cycles, after a normal stop as well as after a fatal error; only the latter
// releases the waiters and rests the outputs.
void QVFauto::FinishCycles() {
    CycleState& c = cycleState_;
    // Before the waiters are released: a wait woken by the release sees that the loop ended its motion unseen.
    cyclesEnded_ = true;
    if (c.fatal) {
        // Nothing will complete the axes any more: release every waiting command thread with a failure.
        for (int i = 0; i < deviceCount_; ++i) devices_[i]->ReleaseWaiters(c.fatalCode);
        // Nor will anything supervise the devices still on the bus: their outputs go to rest with the last
        // send, so that no drive runs on by its last command (a drive's zero controlword takes its power away).
        for (int i = 0; i < FieldBus::NodeCount(); ++i) FieldBus::Node(i)->RestOutputs();
    }
    // Unloading empties the driver table, so the waiters above have to be released first. The send
    // that follows carries the outputs as they were last left, and its result is ignored because
    // the cycles are over.
    unloadDrivers();
    FieldBus::SendPDOs();
    // A later RunCycle will prepare itself afresh.
    c.prepared = false;
}

void QVFauto::loop() {
    // Noted before any work, so that errors from the first cycle on are recognised as the loop's
    // own and queued.
    g_loopThread = std::this_thread::get_id();
    if (auto* p = qv::system::PlatformManager::instance())
        p->setThreadPriority(p->getCurrentThreadId(), qv::system::Highest);
    prepareCycles();
    qv::timer::PeriodicTimer timer(PeriodUs(periodSelector));
    // With a null event the wait can end only by the timer.
    qv::timer::WakeEvent* wake = WakesOnReceive(periodSelector) ? &FieldBus::ReceiveEvent() : nullptr;
    while (run_) {
        // The wait start and the statistics reset come before the wait, so that bus traffic
        // arriving during it belongs to the coming cycle.
        cycleState_.waitStart = qvf::control::PerformanceCounter();
        cycleState_.waited = true;
        FieldBus::ResetStatistics();
        stats_.cycles = cycles_.fetch_add(1, std::memory_order_relaxed) + 1;
        cycleState_.wokenByReceive = timer.Wait(wake) == qv::timer::WaitResult::Event;
        if (cycleState_.wokenByReceive) ++stats_.receiveWakes;
        if (!RunCycle()) break;
    }
    FinishCycles();
    // Cleared only after FinishCycles, whose errors still count as the loop's; OnLoopThread is
    // false from here on.
    g_loopThread = std::thread::id();
    qvf::control::SleepMs(100);
    logf(logSource_, "Automation loop exit OK");
}
