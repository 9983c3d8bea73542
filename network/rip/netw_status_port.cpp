// The status port on the machine: the records from the application, the machine controller and the print
// engine, and the listener with its sessions.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <exception>
#include <mutex>
#include <tuple>

#include "app/data/ink_parameters.h"
#include "app/data/ink_table.h"
#include "app/kvr_app.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/machine_env.h"
#include "network/rip/netw_log.h"
#include "network/rip/netw_port_registry.h"
#include "network/rip/netw_ports.h"
#include "network/rip/netw_settings.h"
#include "network/rip/port_sessions.h"
#include "network/rip/status_backup.h"
#include "network/rip/status_port.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_modes.h"
#include "state/machine_identity.h"

namespace rip {
namespace {
// A client that stops reading must not hold its session's thread for ever.
constexpr int kSendTimeoutSeconds = 10;

// Without an application object the status reads 0.
std::int32_t machineStatus() {
    const KvrApp* app = KvrApp::Instance();
    return app ? app->PrinterState() : 0;
}

// A function-local static, so it is built on first use whatever the start order of the source
// files.
JobLines& jobLines() {
    static JobLines source;
    return source;
}

// The strnlen bound stops at the field's end when its characters fill it and no terminating zero
// is there.
std::string fieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }
}  // namespace

void SetJobLinesSource(JobLines source) { jobLines() = std::move(source); }

// Gathers one snapshot from the application, the controller and the print engine, then leaves the
// record's layout to BuildStatusRecord.
StatusRecord MachineStatusSource::Status() {
    StatusInputs in;
    // Taken once, so the needed lines and the printed metres below come from the same copy.
    const JobDisplay shown = printengine::JobShown();
    in.machineStatus = machineStatus();
    in.jobState = JobState.load();
    in.remote = Machine().isRemoteMode();
    in.errorPending = Machine().errorPending();
    // The test is whether a function is set, not what it returns; its pair is received lines
    // first, needed lines second.
    if (const JobLines& lines = jobLines()) {
        std::tie(in.linesReceived, in.linesNeeded) = lines();
    } else {
        in.linesReceived = printengine::LinesReceived();
        in.linesNeeded = shown.linesNeeded;
    }
    in.colours = ParmInt("HeadsLayout.NumberOfColors");
    // Starts all false, so without an application every ink is reported as not in use.
    std::array<bool, 8> inUse{};
    if (KvrApp* app = KvrApp::Instance()) inUse = app->Inks().InUse();
    for (int c = 0; c < 8; ++c) {
        in.inUse[c] = inUse[c];
        in.tankState[c] = MachineInkStatus.LevelState[c].load();
    }
    in.printedMetres = shown.printedMetres;
    return BuildStatusRecord(in);
}

InkInfoRecord MachineStatusSource::Inks() {
    const InkSet set = ReadInkSet();
    InkInputs in;
    in.colours = ParmInt("HeadsLayout.NumberOfColors");
    in.dualCmyk = ParmInt("InkSet.EnableDualCMYKmode") != 0;
    for (int c = 0; c < kInkEntries; ++c) {
        // Keys count from 1 while the arrays count from 0: c = 0 reads "InkSet.Color1.ColorIndex".
        in.colourIndex[c] = ParmInt(("InkSet.Color" + std::to_string(c + 1) + ".ColorIndex").c_str());
        in.name[c] = set.channels[c].name;
    }
    return BuildInkInfoRecord(in);
}

std::vector<std::uint8_t> MachineStatusSource::Backup() {
    // One image at a time: each holds every parameter file in memory, compressed at the highest level.
    static std::mutex building;
    // Held until the image's bytes are complete but not while they are sent, so a slow client does
    // not hold up another's backup.
    std::lock_guard lock(building);
    return StatusPortBackup();
}

// Without an application object, the fields read from it keep the defaults of MachineInfoInputs.
MachineInfoRecord MachineStatusSource::MachineInfo() {
    MachineInfoInputs in;
    in.printerName = NetwParmText("Settings.PrinterName");
    in.machineStatus = machineStatus();
    in.jobState = JobState.load();
    in.systemId = MachineSystemId();
    if (QVFapp* app = QVFapp::Instance()) in.modelName = app->MachineModelName();
    if (KvrApp* app = KvrApp::Instance()) {
        const ::MachineInfo info = app->info;
        // The size passed is that of the array inside the struct; a pointer member here would give
        // the pointer's size and cut the text.
        in.manufacturingId = fieldText(info.ManufacturingID, sizeof info.ManufacturingID);
        in.orderId = fieldText(info.OrderID, sizeof info.OrderID);
        in.installationDate = info.InstallationDate;
    }
    return BuildMachineInfoRecord(in);
}

std::vector<PrintModeRecord> MachineStatusSource::Modes() {
    // Keeps the list unchanged while the records are built; the lock ends with this call, before
    // the session sends anything.
    std::lock_guard lock(printengine::PrintModeMutex());
    return BuildPrintModeRecords(PrintModeList);
}

ConfigurationRecord MachineStatusSource::Configuration() {
    ConfigurationInputs in;
    in.address = NetwParmText(kNetworkAddressKey);
    in.mask = NetwParmText(kNetworkMaskKey);
    in.language = NetwParmText("Settings.LanguageString");
    in.skin = NetwParmText("Settings.Skin");
    in.machineStatus = machineStatus();
    // Passed on as the number itself, unlike in Inks(), where it is reduced to true or false.
    in.dualCmyk = ParmInt("InkSet.EnableDualCMYKmode");
    in.printingWidth = ParmValue("Motion.Carriage.PrintingWidth");
    return BuildConfigurationRecord(in);
}

void MachineStatusSource::Log(const char* text) { NetwLog("%s", text); }

// The function holds only the socket's number and does not own it, so it must not be called after
// the socket is closed.
PortReader SocketReader(int socket) {
    return [socket](void* b, int n) { return NETW_ReceiveExact(socket, b, n); };
}

PortWriter SocketWriter(int socket) {
    return [socket](const void* d, int n) { return NETW_SendAll(socket, d, n); };
}

// Bounds how long one blocked send may wait; receiving has no limit set here, so an idle client is
// not cut off by it.
void SetSendTimeout(int socket) {
    timeval limit{kSendTimeoutSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
}  // namespace rip

// Runs one connection from start to end on its session thread. The socket stays open on return,
// because PortSessions closes it afterwards.
int NETW_StatusPortSession(int socket) {
    using namespace rip;
    // Nothing may leave this function by exception: on a detached thread that would end the whole
    // process, and the session would never be taken off the list.
    try {
        SetSendTimeout(socket);
        // Declared before the session, which keeps a reference to it and so must be destroyed
        // first.
        MachineStatusSource source;
        StatusPortSession session(source, SocketReader(socket), SocketWriter(socket));
        session.Run();
    } catch (const std::exception& e) {
        NetwLog("StatusPort thread failure! (%s)", e.what());
    } catch (...) {
        NetwLog("StatusPort thread failure!");
    }
    return 0;
}

int NETW_StatusPortThread(void*) {
    using namespace rip;
    // The lambda captures nothing, so it converts to the plain function pointer ServeListener
    // takes, and it drops the session's result.
    return ServeListener("StatusPort", Ports().status, StatusSessions(), [](int socket) { NETW_StatusPortSession(socket); });
}
