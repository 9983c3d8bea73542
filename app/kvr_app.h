#pragma once
// The controller's application object as the machine side uses it: the machine status code, production
// events, the environment log, the counters record, the switches and the error hook.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/usage_counters.h"
#include "frameworklib/core/app/qvfapp.h"

struct ProductionEvent {
    std::int32_t code = 0;
    std::string text;
    std::string notes;
};

class KvrApp : public QVFapp {
public:
    // Application log sources, by index.
    enum LogIndex { LogMain = 0, LogControl, LogAutomat, LogNetwork, LogPrintEngine, LogHeadDriver };

    KvrApp();
    static KvrApp* Instance();

    // Machine status code: 0 built or rebuilt, 1 built but not started, 3 running, 10 halted ...
    void SetPrinterState(std::int32_t state);
    std::int32_t PrinterState() const { return printerState_.load(); }
    // Released once per SetPrinterState (the control port's status pusher waits on it).
    void SetStatusSignal(std::function<void()> signal);

    // Appends an event to the production event list.
    void AddEventText(std::int32_t code, const char* text, const char* notes);
    std::vector<ProductionEvent> Events() const;

    // Unless the controller is simulated: one record {time, ambient temperature, ambient humidity} appended
    // to "envlog.dat". False when nothing was written.
    bool AppendEnvLog(std::int64_t time);
    // The machine's latest ambient readings, stored by the environment log.
    std::atomic<std::int32_t> ambientTemperature{0};
    std::atomic<std::int32_t> ambientHumidity{0};

    // The counters record: "counters2.dat", or "counters.dat" of an older version when that one is missing.
    std::int32_t LoadCounters();
    std::int32_t SaveCounters();
    UsageCounters counters = {};

    // Switches of the command line.
    bool IsSimulator() const { return HasSwitch("-simulator"); }
    bool SetHeadsPower() const { return HasSwitch("-set_heads_power"); }
    bool UvOption() const { return HasSwitch("-uv"); }
    bool ControllerSimulation() const { return HasSwitch("-no_ctrl"); }
    bool HeadsSimulation() const { return HasSwitch("-no_heads"); }
    bool NoMotion() const { return HasSwitch("-no_motion"); }
    bool TestPmu() const { return HasSwitch("-test_pmu"); }
    bool Usb2Can() const { return HasSwitch("-usb2can"); }
    bool TestPump() const { return HasSwitch("-test_pump"); }

    // The error hook: a filtered error (flag 0x40) puts the machine into local mode; every other error is
    // logged, handed to the machine controller and recorded as a production event.
    bool SetError(const ErrorRecord& error) override;

    std::int32_t LogSource(LogIndex index) const { return logSources_[index]; }

private:
    std::atomic<std::int32_t> printerState_{0};
    std::function<void()> statusSignal_;
    mutable std::mutex mutex_;
    std::vector<ProductionEvent> events_;
    std::int32_t logSources_[6] = {};
    std::int64_t lastPowerUpdate_ = 0;
};
