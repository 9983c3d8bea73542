/*
 * Stands between the web documents and the running program: it fetches jobs, events, counters,
 * parameters and heads, mostly as copies that a request can use without holding a lock. Functions
 * that need the application get it from App() and return an empty value, zero, -1 or null when
 * there is none. Actions and live values that the documents need go through the JobHooks set,
 * which can be replaced and is restored by ResetHooks. A few atomics carry single values and the
 * power-off request between the web service and other code.
 */
#include "network/machine_web/machine_data.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "app/data/env_log.h"
#include "app/data/event_list.h"
#include "app/data/head_records.h"
#include "app/data/print_job_list.h"
#include "app/kvr_app.h"
#include "app/parameters/ink_parameters.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_modes.h"
#include "printengine/waveform.h"
#include "state/ink_names.h"

namespace machineweb {
namespace {

// Indexed by colour index, so the order must stay; index 0 has no colour and gives an empty text.
constexpr const char* kColourHtml[] = {
    "",        "#404040", "#A0A0A0", "#FF0000", "#FF8000",   "#FFC000", "#F5E31D", "#04e904", "#00e6e6",
    "#0000FF", "#ab29f6", "#d718d7", "#FFFFFF", "#40FFF080", "#C0C0C0", "#FF8080", "#FFC0A0", "#FFFFA0",
    "#A0FFA0", "#A0DFFF", "#A0A0FF", "#A0A0FF", "#FFA0FF", "#FF00FF",   "#FFFF00",
};
static_assert(std::size(kColourHtml) == 25, "one HTML colour per colour index");

// Builds a fresh set each time, for the first call of Hooks() and for each ResetHooks().
JobHooks realHooks() {
    JobHooks hooks;
    hooks.statusText = [] {
        char text[256] = {};
        JOB_StatusText(text, sizeof text);
        return std::string(text);
    };
    hooks.bufferFill = [] { return static_cast<int>(JOB_BufferFill()); };
    // A std::string must not be built from a null pointer, so an unknown mode becomes an empty
    // name.
    hooks.printModeName = [](std::int32_t id) {
        const char* name = PRINTMODE_Name(id);
        return std::string(name ? name : "");
    };
    // The machine is held until the function returns. If it can't be had, the mode is left alone
    // and false is returned, which the abort command reports as an error.
    hooks.enterLocalMode = [] {
        const MachineUse use(kWebMachineUser);
        if (use) CTRL_EnterLocalMode(true);
        return static_cast<bool>(use);
    };
    hooks.linesReceived = [] { return static_cast<std::int32_t>(printengine::LinesReceived()); };
    hooks.linesNeeded = [] { return printengine::JobShown().linesNeeded; };
    // Without the application the state reads as 0, so the status document, which looks for 3,
    // shows no job.
    hooks.machineStatus = [] {
        const KvrApp* app = App();
        return app ? app->PrinterState() : 0;
    };
    hooks.reloadInks = [] {
        KvrApp* app = App();
        return app ? app->ReloadInks(false) : -1;
    };
    hooks.downloadWaveform = [](int column, int row, const char* ink, int colourIndex) {
        return HEAD_DownloadWaveform(column, row, ink, colourIndex, true);
    };
    return hooks;
}

}  // namespace

// Called by TankLow while it holds the machine, just before the tank state is read.
qvf::Hook<void()> hooks::ReadingMachine;

// Atomic because they are read and written without a lock. BaseHeadGap is added to a record's head
// gap wherever a job document shows it.
std::atomic<float> BaseHeadGap{0};
std::atomic<std::uint32_t> SystemId{0};
std::atomic<bool> PowerOffAllowed{false};
std::atomic<bool> PowerOffRequest{false};

KvrApp* App() { return KvrApp::Instance(); }

// The caller gets its own list, so an index checked against its size stays valid while the
// document is written.
std::vector<PrintJobRecord> CopyPrintJobs() {
    KvrApp* app = App();
    return app ? app->CopyPrintJobs(false) : std::vector<PrintJobRecord>{};
}

// A negative index gives the job from JobShown, a valid one the record at that place, and one past
// the end an all-zero record. count is set in each case.
PrintJobRecord PrintJobAt(int index, int& count) {
    PrintJobRecord r{};
    count = 0;
    KvrApp* app = App();
    if (!app) return index < 0 ? printengine::JobShown().record : r;
    // One lock covers the count and the copy, so both describe the same list. Nothing may return
    // between here and the unlocking, or the list stays locked.
    app->LockPrintJobs(true);
    const auto& records = app->PrintJobs().Records();
    count = static_cast<int>(records.size());
    if (index < 0)
        r = printengine::JobShown().record;
    else if (index < count)
        r = records[static_cast<std::size_t>(index)];
    app->LockPrintJobs(false);
    return r;
}

PrintJobRecord CurrentJob() { return printengine::JobShown().record; }

int PrintJobCount() {
    KvrApp* app = App();
    return app ? static_cast<int>(app->PrintJobs().Count()) : 0;
}

std::vector<EventRecord> ReadEventLog() {
    const KvrApp* app = App();
    return app ? app->ReadEventLog() : std::vector<EventRecord>{};
}

// This is a pointer, not a copy, and null without the application, so callers must test it.
EventDefinition* EventTable() {
    KvrApp* app = App();
    return app ? app->EventTable() : nullptr;
}

std::int32_t SaveEventList() {
    KvrApp* app = App();
    return app ? app->SaveEventList() : -1;
}

MachineInfo Info() {
    const KvrApp* app = App();
    return app ? app->info : MachineInfo{};
}

// Replaces the whole structure: to change one field, take Info(), edit it and pass it back.
// SaveInfo is a separate call.
void SetInfo(const MachineInfo& info) {
    if (KvrApp* app = App()) app->info = info;
}

std::int32_t SaveInfo() {
    KvrApp* app = App();
    return app ? app->SaveInfo() : -1;
}

UsageCounters Counters() {
    const KvrApp* app = App();
    return app ? app->counters : UsageCounters{};
}

std::vector<InkUsageRecord> InkUsage() {
    KvrApp* app = App();
    return app ? app->Inks().Usage() : std::vector<InkUsageRecord>{};
}

// The format follows printf rules, so text from outside belongs in an argument. The source is
// registered once, at the first call.
void LogLine(const char* format, ...) {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("Network");
    va_list args;
    va_start(args, format);
    EventLogger::Instance().VPrintf(source, format, args);
    va_end(args);
}

// The text goes through "%s", so a percent sign in it is logged as it stands.
void HeadLogLine(const char* text) {
    const KvrApp* app = App();
    static const std::int32_t fallback = EventLogger::Instance().RegisterSource("HeadDriver");
    EventLogger::Instance().Printf(app ? app->LogSource(KvrApp::LogHeadDriver) : fallback, "%s", text);
}

float InkPerCleaning(int strength) {
    return strength >= 0 && strength < 3 ? InkSupplyParms.CleaningInkUsage[strength] : 0.0f;
}

// No value means the channel is out of range or the machine could not be had; that is different
// from false, which says the tank is not low.
std::optional<bool> TankLow(int channel) {
    if (channel < 0 || channel >= kInkColours) return std::nullopt;
    const MachineUse use(kWebMachineUser);
    if (!use) return std::nullopt;
    const PLOTTER& machine = Plotter();
    hooks::ReadingMachine();
    return machine.Ink.InkTankLow[channel] != 0;
}

Identity ReadIdentity() {
    Identity d;
    d.printerName = ParmText("Settings.PrinterName");
    if (const KvrApp* app = App()) d.modelName = app->CurrentModelName();
    d.modelOptions = MachineOptionsText;
    const MachineInfo info = Info();
    d.manufacturingId = Text(info.ManufacturingID);
    d.orderId = Text(info.OrderID);
    d.systemId = SystemId.load();
    d.netAddress = ParmText("Settings.Network.Address");
    d.netMask = ParmText("Settings.Network.SubNetMask");
    d.gateway = ParmText("Settings.Network.Gateway");
    return d;
}

// First collects the heads at their positions, then lists the remaining records as removed. The
// lock is held throughout because the first pass keeps pointers into the record list, which must
// not change before the second has used them.
HeadsHistory ReadHeadsHistory() {
    HeadsHistory h;
    std::lock_guard lock(InstalledHeadList.mutex);
    std::set<const HeadRecord*> atPositions;
    const int rows = std::clamp(InstalledHeadList.rows, 0, 8);
    for (int column = 0; column < 8; ++column)
        for (int row = 0; row < rows; ++row) {
            const HeadRecord* r = InstalledHeadList.atPosition[column][row];
            if (!r || r->serialText[0] == 0) continue;
            atPositions.insert(r);
            h.installed.push_back({column, row, Text(r->serialText), r->firstSeen});
        }
    const std::size_t heads = std::min(InstalledHeadList.count, InstalledHeadList.records.size());
    for (std::size_t i = 0; i < heads; ++i) {
        const HeadRecord& r = InstalledHeadList.records[i];
        // Records are matched by address, so r must stay a reference; a copy would never be found
        // in the set.
        if (atPositions.count(&r)) continue;
        const std::string code = Text(r.waveformCode);
        // "AB#5" is split into code "AB" and colour 5. Without a '#', substr takes the whole text
        // and the colour is 0, as it is for a number outside the colour codes.
        const std::size_t hash = code.find('#');
        int colour = hash == std::string::npos ? 0 : std::atoi(code.c_str() + hash + 1);
        if (colour < 0 || colour >= kColourCodes) colour = 0;
        h.removed.push_back({Text(r.serialText), r.firstSeen, r.lastSeen, code.substr(0, hash), colour});
    }
    return h;
}

std::string ParmText(const char* name) {
    QVFparm* p = QVFparm::Find(name);
    return p ? p->TextCopy(false) : std::string();
}

// A missing parameter reads as 0, the same as one that is set to 0.
int ParmInt(const char* name) {
    QVFparm* p = QVFparm::Find(name);
    return p ? static_cast<int>(p->Value()) : 0;
}

// The comparison is >= to leave room for the terminator: a capacity of 32 takes 31 characters.
// Parameters that are not text skip the length test.
bool SetParmFromText(const char* name, const char* text) {
    QVFparm* p = QVFparm::Find(name);
    // A text longer than the parameter holds is refused, not cut.
    if (!p || (p->IsText() && std::strlen(text) >= p->TextCapacity())) return false;
    return p->SetText(text, true);
}

JobHooks& Hooks() {
    static JobHooks hooks = realHooks();
    return hooks;
}

// Assigns into the existing object, so references obtained from Hooks() stay valid and see the
// restored functions.
void ResetHooks() {
    Hooks() = realHooks();
    BaseHeadGap = 0;
    SystemId = 0;
    PowerOffAllowed = false;
    PowerOffRequest = false;
}

// Accepts 1 to 63 bytes and refuses ".." even inside a name. The cast to unsigned char matters:
// where char is signed, bytes above 0x7F would be negative and count as control characters.
bool PlainFileName(const std::string& name) {
    if (name.empty() || name.size() >= 64 || name.find("..") != std::string::npos) return false;
    // No folder parts, and nothing that would end a header line or a quoted name.
    for (const char c : name)
        if (c == '/' || c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

const char* ColourHtml(int colourIndex) {
    return colourIndex >= 0 && colourIndex < static_cast<int>(std::size(kColourHtml)) ? kColourHtml[colourIndex]
                                                                                       : "";
}

// The caller owns the returned rows and must stay below count, since the array does not carry its
// own length.
std::unique_ptr<EnvDayRow[]> ReadEnvLog(int& count) {
    std::int32_t days = 0;
    auto rows = KvrApp::ReadEnvLog(days);
    count = days;
    return rows;
}

}  // namespace machineweb
