#pragma once
// The automation container: registered drivers and tasks, the bus start, and the cyclic loop thread.
#include <atomic>
#include <cstdint>
#include <thread>

class QVFdrv;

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
constexpr int kMaxRestartTries = 10;
// Period in microseconds for a selector, and whether the loop also wakes on received PDOs.
std::uint32_t PeriodUs(int selector);
bool WakesOnReceive(int selector);
}  // namespace qvfauto

class QVFauto {
public:
    using Task = void (*)(void* argument);

    QVFauto();
    virtual ~QVFauto();
    QVFauto(const QVFauto&) = delete;
    QVFauto& operator=(const QVFauto&) = delete;

    // Slot 0: may the error be passed on to the application?
    virtual bool OnError(const ErrorRecord& error) { return true; }
    // Slot 1: a status text for the operator while buses start.
    virtual void OnStatus(const char* text) {}
    // Slot 2.
    virtual bool Query() { return false; }

    static QVFauto* Instance();

    bool AddDevice(QVFdrv* driver);
    int AddTask(Task function, void* argument);
    QVFdrv* GetDevice(int index) const;
    int DeviceCount() const { return deviceCount_; }
    static void PostStatus(const char* text);
    bool StartLoop();
    void StopLoop();
    bool SaveDebugFlags();
    bool IsRunning() const { return thread_.joinable(); }
    // Raises a latched field-bus error once; false when the loop must end.
    static bool FieldbusError(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3, const char* text);

    std::uint8_t debugImage[qvfauto::kDebugImageSize] = {};
    std::uint8_t periodSelector = 1;
    std::int32_t slowThresholdMs = 0;
    std::uint32_t startDelayMs = 500;  // pause before the loop starts; tests shorten it

    struct Statistics {
        std::atomic<std::int32_t> cycles{0};
        std::int32_t slowCycles = 0;
        std::int32_t slowPercent = 0;
        std::int32_t lateWakes = 0;
        std::int32_t receiveWakes = 0;
        std::int32_t receivePercent = 0;
        std::int64_t lastCycleNs = 0;
        std::int64_t longestCycleNs = 0;
        float averagePeriodMs = 0;
        float largestAveragePeriodMs = 0;
        std::int32_t sdoWrites = 0, sdoWriteBytes = 0, sdoWritesWindow = 0;
        std::int32_t sdoReads = 0, sdoReadBytes = 0, sdoReadsWindow = 0;
        std::int32_t pdosSentWindow = 0, pdosReceivedWindow = 0;
        std::int32_t devicePdosSent[qvfauto::kMaxDrivers] = {};
        std::int32_t devicePdosReceived[qvfauto::kMaxDrivers] = {};
    } stats;

private:
    void loop();
    void unloadDrivers();

    int logSource_ = 0;
    std::atomic<bool> run_{false};
    std::thread thread_;
    QVFdrv* devices_[qvfauto::kMaxDevices + 1] = {};
    int deviceCount_ = 0;
    Task tasks_[qvfauto::kMaxTasks + 1] = {};
    void* taskArguments_[qvfauto::kMaxTasks + 1] = {};
};
