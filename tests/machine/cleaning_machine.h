#pragma once
// A stepped machine for the heads cleaning and the pass loop: scripted drives whose images follow them, the
// wiper and capping logic served at once, the print engine's head layout, and a timeline of the commands and
// outputs stamped with the simulated time of the cycle that first sees them.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/data/event_record.h"
#include "app/data/head_records.h"
#include "frameworklib/core/hooks/call_log.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/machine_hooks.h"
#include "machine/machine_use.h"
#include "machine_fixture.h"
#include "printengine/engine_hooks.h"
#include "printengine/head_calls.h"
#include "printengine/head_init.h"
#include "printengine/heads_cleaning.h"
#include "printengine/job_start.h"
#include "printengine/print_modes.h"
#include "printengine/qvhc_link.h"
#include "scoped_hook.h"

namespace machine_test {

using namespace printengine;

inline constexpr int kPeriodMs = 10;
inline constexpr int kCappingZ = 200;  // Motion.Carriage.CappingPositionZ of MachineParameters

inline std::vector<std::pair<const char*, double>> CleaningParameters(
    const std::vector<std::pair<const char*, double>>& extra) {
    std::vector<std::pair<const char*, double>> all = {
        {"Motion.Carriage.JogSpeed", 40},
        {"Motion.Carriage.MaxSpeedRange", 1000},
        {"Motion.Carriage.WipingPosition", 5000},
        {"Settings.Carriage.CleaningHeight", 2},
        {"InkSupply.Cleaning.PreOpDelay", 1},
        {"InkSupply.Cleaning.CleaningTime", 1},
        {"InkSupply.Cleaning.SoftCleaningTime", 3},
        {"InkSupply.Cleaning.StrongPurgeTime1", 5},
        {"InkSupply.Cleaning.StrongPurgeTime2", 3},
        {"InkSupply.Cleaning.WipingDelay3", 1},
        {"InkSupply.Cleaning.CappingType", 0},
        {"InkSupply.Cleaning.CarriageShake", 0},
        {"InkSupply.Cleaning.Load2TankDuringPurge", 0},
        {"InkSupply.Cleaning.RestoreNegPresBeforeWiping", 0},
        {"InkSupply.Cleaning.OpenAllVIAfterWiping", 0},
        {"InkSupply.Cleaning.SoftCleanInkUsage", 1.5},
        {"InkSupply.Cleaning.CleanigInkUsage", 2.5},
        {"InkSupply.Cleaning.StrongPurgeInkUsage", 4},
        {"InkSupply.VacuumType", 1},
        {"HeadsLayout.NumberOfHeads", 1},
        {"HeadsLayout.ForceMirroredWiping", 0},
    };
    for (const auto& e : extra) {
        bool replaced = false;
        for (auto& a : all)
            if (std::string(a.first) == e.first) a.second = e.second, replaced = true;
        if (!replaced) all.push_back(e);
    }
    return TestMachine::withExtra(all);
}

// What the cleaning gave: commands as they were called and output changes, each stamped with the cycle's time.
class Timeline {
public:
    struct Entry {
        int ms;
        std::string text;
    };

    void Watch(const std::string& name, const ImageVar<std::uint8_t>* value) {
        outputs_.push_back({name, value});
        last_.push_back(*value);
    }
    void Step(std::int64_t nowUs) {
        const int ms = static_cast<int>(nowUs / 1000);
        const std::vector<std::string> lines = commands.Lines();
        for (; seen_ < lines.size(); ++seen_) entries.push_back({ms, lines[seen_]});
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            if (*outputs_[i].second == last_[i]) continue;
            last_[i] = *outputs_[i].second;
            entries.push_back({ms, outputs_[i].first + "=" + std::to_string(last_[i])});
        }
    }
    // The time of the first entry from the index on that is the text, and its index; {-1, -1} when none.
    std::pair<int, int> Find(const std::string& text, int from = 0) const {
        for (int i = from; i < static_cast<int>(entries.size()); ++i)
            if (entries[i].text == text) return {entries[i].ms, i};
        return {-1, -1};
    }
    int At(const std::string& text) const { return Find(text).first; }
    std::vector<std::string> Commands(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const Entry& e : entries)
            if (e.text.rfind(prefix, 0) == 0) found.push_back(e.text);
        return found;
    }
    std::string Dump() const {
        std::string text;
        for (const Entry& e : entries) text += std::to_string(e.ms) + " " + e.text + "\n";
        return text;
    }

    qvf::CallLog commands;
    std::vector<Entry> entries;

private:
    std::vector<std::pair<std::string, const ImageVar<std::uint8_t>*>> outputs_;
    std::vector<std::uint8_t> last_;
    std::size_t seen_ = 0;
};

struct Event {
    EventRecord record;
    std::int64_t start;
};

// Colours: column, ink name and colour index (Black 1, Cyan 8, Magenta 11, Yellow 6).
struct Ink {
    const char* name;
    int colourIndex;
};
inline constexpr Ink kInks[4] = {{"[R] Ink C", 8}, {"[R] Ink K", 1}, {"[R] Ink M", 11}, {"[R] Ink Y", 6}};

// A scripted drive whose axis image follows its position in the cycle that moves it, as the encoders would.
class ImagedDriver : public ScriptedDriver {
public:
    ImagedDriver(const char* name, int unit, AxisImage& image) : ScriptedDriver(name, unit), image_(image) {}
    void Process() override {
        ScriptedDriver::Process();
        image_.Position = axes[0].actualPosition;
    }

private:
    AxisImage& image_;
};

// A built machine of scripted drivers whose images follow the drives, with the wiper logic of the models without
// a wiper drive and the print engine's head layout: column c's offset is 10 c mm.
class CleaningMachine {
public:
    // ids: further parameters known by id alone, with their values.
    explicit CleaningMachine(int model, const std::vector<std::pair<const char*, double>>& extra = {},
                             int zStart = 2000, std::vector<std::pair<int, double>> ids = {})
        : parameters(CleaningParameters(extra), withIds(std::move(ids))) {
        MachineModelCode = static_cast<std::int8_t>(model);
        // A new machine is lent again, also after an earlier test's stop.
        MachineOpenLoans();
        machine.XAxisUnit = &x;
        machine.MediaAxisUnit = &media;
        machine.ZAxisUnit = &z;
        machine.WiperUnit = &wiper;
        machine.WasherSlot = &washer;
        for (QVFdrv* d : {static_cast<QVFdrv*>(&x), static_cast<QVFdrv*>(&media), static_cast<QVFdrv*>(&z),
                          static_cast<QVFdrv*>(&wiper), static_cast<QVFdrv*>(&washer)})
            machine.AddDevice(d);
        z.axes[0].actualPosition = machine.ZImage.Position = zStart;
        machine.WiperDown = machine.WiperHome = 1;
        machine.Pmu.Meniscus.Set(2000);  // 20 mbar: the pressure models reach their targets
        CarriageAccel = CarriageDecel = 22000;
        CTRL_CreateCommandEvents(machine);
        RegisterMachineErrors();
        MediaFeeding = 0;
        NozzleGroupFactor = NozzleGroupFactorOf(model);
        for (int c = 0; c < 8; ++c) {
            HeadsLayoutTable[c][0].offset = static_cast<std::int16_t>(10 * c);
            ColumnInks[c] = ColumnInk{};
            const Ink& ink = kInks[c % 4];
            std::snprintf(ColumnInks[c].inkName, sizeof ColumnInks[c].inkName, "%s", ink.name);
            ColumnInks[c].colourIndex = static_cast<std::uint8_t>(ink.colourIndex);
            ColumnInks[c].inUse = ColumnInks[c].enabled = c < 4;
            IdleCleaningColours[c] = 0;
        }
        JobRecord = PrintJobRecord{};
        stepper.setPeriodUs(kPeriodMs * 1000);
        stepper.add([this](std::int64_t) {
            // The wiper logic of the models without a wiper drive serves a request at once; so do the capping
            // and the wiping cycle of the motion controller of models 0 to 2.
            if (machine.WiperRequest || machine.WipingRequest) {
                machine.WiperRequest = machine.WipingRequest = 0;
                machine.WiperEvent.Set();
            }
            if (ManualEvent* capping = machine.PendingCappingEvent.exchange(nullptr)) {
                machine.CappingOpenFeedback = machine.CappingOpenRequest;
                machine.CappingClosedFeedback = !machine.CappingOpenRequest;
                capping->Set();
            }
        });
        InkRecord& ink = machine.Ink;
        for (int c = 0; c < 8; ++c) {
            const std::string n = std::to_string(c);
            timeline.Watch(std::to_string(115 + c), &ink.InkInletValve[c]);
            timeline.Watch(std::to_string(99 + c), &ink.InkOutletValve[c]);
            timeline.Watch(std::to_string(107 + c), &ink.HighPressureValve[c]);
            timeline.Watch(std::to_string(123 + c), &ink.NegativePressureValve[c]);
            timeline.Watch(std::to_string(131 + c), &ink.AirValve[c]);
            timeline.Watch(std::to_string(139 + c), &ink.ColourFault[c]);
            timeline.Watch(std::to_string(45 + c), &machine.CappingPump[c]);
        }
        timeline.Watch("43", &machine.WaterPump);
        timeline.Watch("28", &machine.XImage.PowerHold);
        timeline.Watch("98", &machine.VacuumType);
        stepper.add([this](std::int64_t now) { timeline.Step(now); });
        CTRL_SetCallLog(&timeline.commands);
        printengine::SetCallLog(&calls);
        SetTimeScale(200);
    }
    ~CleaningMachine() {
        SetTimeScale(1);
        printengine::SetCallLog(nullptr);
        CTRL_SetCallLog(nullptr);
        CTRL_ReleaseCommandEvents();
        for (int c = 0; c < 8; ++c) {
            HeadsLayoutTable[c][0].offset = 0;
            ColumnInks[c] = ColumnInk{};
            IdleCleaningColours[c] = 0;
        }
        NozzleGroupFactor = 1;
        CarriageAccel = CarriageDecel = 0;
        JobState = kJobNone;
        ResumeRequest = 0;
        JobRecord = PrintJobRecord{};
        MachineModelCode = 0;
    }

    static std::vector<std::pair<int, double>> withIds(std::vector<std::pair<int, double>> ids) {
        ids.insert(ids.begin(), {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0}, {kIdMediaHeadGap, 3}});
        return ids;
    }
    void Select(std::initializer_list<int> colours) {
        for (int c : colours) IdleCleaningColours[c] = 1;
    }
    std::int32_t Clean(int strength) {
        start = stepper.nowUs();
        std::int32_t result = StartHeadsCleaning(strength);
        end = stepper.nowUs();
        return result;
    }
    std::vector<Event> Events() {
        std::lock_guard lock(mutex);
        return events;
    }

    MachineApp app;
    Parameters parameters;
    PLOTTER machine;
    ImagedDriver x{"X", 1, machine.XImage}, z{"Z", 3, machine.ZImage};
    ScriptedDriver media{"Y", 2}, wiper{"Wiper", 4}, washer{"Washer", 5};
    qv::sim::CycleStepper stepper{&machine};
    SteppedTimeline steppedTimeline{stepper};
    Timeline timeline;
    qvf::CallLog calls;  // the print engine's calls (the print pause)
    std::int64_t start = 0, end = 0;
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<std::string> inkCounts;
    // The application's event log and ink table, as the cleaning reaches them.
    qvtest::ScopedHook<std::int32_t(const EventRecord&, std::int64_t)> eventLog{
        printengine::hooks::AddEvent, [this](const EventRecord& r, std::int64_t start) {
            std::lock_guard lock(mutex);
            events.push_back({r, start});
            return static_cast<std::int32_t>(events.size());
        }};
    qvtest::ScopedHook<void(const char*, int, int)> inkTable{
        printengine::hooks::CountInkCleaning, [this](const char* ink, int colourIndex, int strength) {
            std::lock_guard lock(mutex);
            inkCounts.push_back(std::string(ink) + "#" + std::to_string(colourIndex) + "/" + std::to_string(strength));
        }};
};

// Every event of the production event list the machine adds, as "code text / notes".
struct MachineEvents {
    MachineEvents()
        : hook(machine_hooks::AddEventText, [this](std::int32_t code, const char* text, const char* notes) {
              lines.push_back(std::to_string(code) + " " + text + " / " + notes);
              return 0;
          }) {}
    std::vector<std::string> lines;
    qvtest::ScopedHook<std::int32_t(std::int32_t, const char*, const char*)> hook;
};

// A restart's request for the machine back from the threads that hold it now, as the restart thread makes it:
// their work ends (CtrlWorkEnded). Lifted once the test's sequence has given the machine back.
class MachineBackRequest {
public:
    ~MachineBackRequest() { Lift(); }
    void Ask() {
        request_ = MachineCutHolds();
        asked = true;
    }
    void Lift() {
        if (request_) MachineLiftCut(std::exchange(request_, 0));
    }
    bool asked = false;

private:
    std::uint64_t request_ = 0;
};

// The output changes of the timeline from the index on that switch something on, but for the ink inlets, which go
// back to their rest (open) at every end of a cleaning, and, with restoring, the levels of the pressure restore
// thread (negative pressure, air and the sixth level), which runs on until the cleaning stops it at its end.
inline std::vector<std::string> SwitchedOn(const Timeline& timeline, std::size_t from, bool restoring = false) {
    std::vector<std::string> on;
    for (std::size_t i = from; i < timeline.entries.size(); ++i) {
        const std::string& e = timeline.entries[i].text;
        const std::size_t eq = e.find('=');
        if (e.rfind("CTRL_", 0) == 0 || eq == std::string::npos || e.substr(eq + 1) == "0") continue;
        const int channel = std::stoi(e.substr(0, eq));
        if (channel >= 115 && channel < 123) continue;
        if (restoring && channel >= 123 && channel < 147) continue;
        on.push_back(e);
    }
    return on;
}

// The commands of the timeline from the index on.
inline std::vector<std::string> CommandsFrom(const Timeline& timeline, std::size_t from) {
    std::vector<std::string> commands;
    for (std::size_t i = from; i < timeline.entries.size(); ++i)
        if (timeline.entries[i].text.rfind("CTRL_", 0) == 0) commands.push_back(timeline.entries[i].text);
    return commands;
}

// Waits in real time (the restore thread runs on the print engine's clock) up to 5 s.
template <class Pred>
inline bool RealWait(Pred done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string X(int position, int speed, int acceleration = 0, int deceleration = 0, bool wait = false) {
    return "CTRL_ExecuteCommand(CMD_X_POSITION" + std::string(wait ? "|CMD_WAIT" : "") + ", " +
           std::to_string(position) + ", 0, " + std::to_string(speed) + ", " + std::to_string(acceleration) + ", " +
           std::to_string(deceleration) + ", 0)";
}
inline const std::string kOpenCapping = "CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 0)";
inline const std::string kCloseCapping = "CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 1)";

}  // namespace machine_test
