#include "app/kvr_app.h"

#include <algorithm>

#include "app/env_log.h"
#include "app/machine_hooks.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"

namespace {
constexpr std::int32_t kErrorFlagFiltered = 0x40;
constexpr std::int32_t kErrorEventCode = 200;
constexpr std::size_t kEventNoteMax = 76;

std::string stripAngleBrackets(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '<' && c != '>') out += c;
    return out;
}
}  // namespace

KvrApp::KvrApp() {
    static const char* const kSources[] = {"MainApp", "Control", "Automat", "Network", "PrintEngine", "HeadDriver"};
    for (int i = 0; i < 6; ++i) logSources_[i] = EventLogger::Instance().RegisterSource(kSources[i]);
}

KvrApp* KvrApp::Instance() { return dynamic_cast<KvrApp*>(QVFapp::Instance()); }

void KvrApp::SetPrinterState(std::int32_t state) {
    printerState_ = state;
    std::function<void()> signal;
    {
        std::lock_guard lock(mutex_);
        signal = statusSignal_;
    }
    if (signal) signal();
}

void KvrApp::SetStatusSignal(std::function<void()> signal) {
    std::lock_guard lock(mutex_);
    statusSignal_ = std::move(signal);
}

void KvrApp::AddEventText(std::int32_t code, const char* text, const char* notes) {
    std::lock_guard lock(mutex_);
    events_.push_back({code, text ? text : "", notes ? notes : ""});
}

std::vector<ProductionEvent> KvrApp::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool KvrApp::AppendEnvLog(std::int64_t time) {
    if (ControllerSimulation()) return false;
    EnvLogRecord record{};
    record.time = static_cast<std::uint32_t>(time);
    record.temperature = static_cast<std::uint8_t>(std::clamp(ambientTemperature.load(), 0, 255));
    record.humidity = static_cast<std::uint8_t>(std::clamp(ambientHumidity.load(), 0, 255));
    if (envlog::Append(envlog::kFile, record)) return true;
    EventLogger::Instance().Printf(logSources_[LogMain], "%s: cannot be written", envlog::kFile);
    return false;
}

std::int32_t KvrApp::LoadCounters() {
    if (!counters::Read(counters::kFile, counters)) {
        counters = {};
        if (counters::ReadLegacy(counters::kLegacyFile, counters)) SaveCounters();
    }
    if (counters.PowerOnTime < 0) counters.PowerOnTime = 0;
    ++counters.PowerCycles;
    lastPowerUpdate_ = qvf::control::WallClockSeconds();
    return 0;
}

std::int32_t KvrApp::SaveCounters() {
    const std::int64_t now = qvf::control::WallClockSeconds();
    if (lastPowerUpdate_ != 0) counters.PowerOnTime += static_cast<std::int32_t>(now - lastPowerUpdate_);
    lastPowerUpdate_ = now;
    if (!counters::Write(counters::kFile, counters))
        EventLogger::Instance().Printf(logSources_[LogMain], "%s: cannot be written", counters::kFile);
    return 0;
}

bool KvrApp::SetError(const ErrorRecord& error) {
    MachineHooks hooks = GetMachineHooks();
    if (error.flags & kErrorFlagFiltered) {
        if (hooks.enterLocalMode) hooks.enterLocalMode(0);
        EventLogger::Instance().Printf(logSources_[LogMain], "EnterLocalMode due to filtered error %s",
                                       error.shortCode.c_str());
        return true;
    }
    EventLogger::Instance().Printf(logSources_[LogControl], "SetError: %s = %s", error.shortCode.c_str(),
                                   error.message.c_str());
    if (hooks.onUnitError) hooks.onUnitError(error);
    std::string note = stripAngleBrackets(error.message);
    if (note.size() > kEventNoteMax) note.resize(kEventNoteMax);
    AddEventText(kErrorEventCode, ("Error: " + error.shortCode).c_str(), note.c_str());
    return true;
}
