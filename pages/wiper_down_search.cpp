#include "pages/wiper_down_search.h"

#include <fmt/format.h>

#include "automation/qvfdrv.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/models/belt_machine.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "pages/page_helpers.h"
#include "pages/unit_calls.h"

namespace {

constexpr const char* kDownPosKey = "Motion.Wiper.DownPos";

class MachineIo : public WiperSearchIo {
public:
    // The search runs as a panel command, which holds the machine on loan: each call reads it through that.
    static QVFdrv* drive(const MachineRead& machine) { return machine->WiperUnit; }
    bool HasDrive() override {
        const MachineRead machine;
        return IsWiperDriveModel() && drive(machine);
    }
    void SetRoundUp(int value) override {
        const MachineRead machine;
        if (QVFdrv* d = drive(machine)) UnitSet(*d, "EncoderRoundUp", nullptr, value);
    }
    bool Home() override { return CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT) == 1; }
    void Jog(int speed) override {
        const MachineRead machine;
        if (QVFdrv* d = drive(machine))
            UnitJog(*d, 0, speed ? 1 : 0, 0, speed ? speed : qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    }
    int HomeInput() override { return CTRL_GetStatus(ctrl_status::kWiperDown); }
    int Position() override {
        const MachineRead machine;
        const QVFdrv* d = drive(machine);
        return d ? d->axes[0].actualPosition.load() : 0;
    }
    // The wiper board reports its errors as device errors (the axis's error word) and never sets the fault
    // byte: both count, as in the drive's own waits, or a board error would leave the search polling to its limit.
    // A drive gone with a rebuild is a fault too.
    bool Fault() override {
        const MachineRead machine;
        const QVFdrv* d = drive(machine);
        return !d || d->axes[0].fault != 0 || d->axes[0].errorWord != 0;
    }
    bool MoveAndWait(int target, int speed) override {
        const MachineRead machine;
        QVFdrv* d = drive(machine);
        if (!d) return false;
        PageRecordCall(fmt::format("Move({}, 0, {}, {})", d->name, target, speed));
        return MoveUnitAndWait(machine.Given(), ctrl_limits::kWiperHomeMs, d, 0, target, speed, qvfdrv::kKeep,
                               qvfdrv::kKeep, qvfdrv::kKeep) == 1;
    }
    // The command layer's time: the machine's clock, or a test's stepped cycles.
    bool Wait(int ms) override { return CtrlSleep(ms); }
    std::int64_t NowMs() override { return CtrlNowMs(); }
    void StoreDownPosition(int position) override {
        QVFparm* down = QVFparm::Find(kDownPosKey);
        if (!down) return;
        down->SetValue(position);
        down->Changed(true);
        QVFparm::Save(false);
        PageRecordCall(fmt::format("Save({}, {})", kDownPosKey, position));
    }
    void ShowLocalMode() override {
        if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage("LocalModePage");
    }
    int JogSpeed() override {
        const MachineRead machine;
        return machine->WiperJogSpeed;
    }
    int WiperStep() override { return WiperStepPulses(); }
    int ToStartSpeed() override { return ParmInt("Motion.Wiper.ToStartSpeed"); }
};

enum class Edge { Found, Fault, TimedOut, Ended };

// Polls the home input until it reads 0 and then 1 again; leaves on a drive fault, after limitMs, or when the
// search's work was ended.
Edge passSensor(WiperSearchIo& io, int limitMs) {
    const std::int64_t end = io.NowMs() + limitMs;
    for (int wanted : {0, 1}) {
        while (io.HomeInput() != wanted) {
            if (io.Fault()) return Edge::Fault;
            if (io.NowMs() >= end) return Edge::TimedOut;
            if (!io.Wait(kWiperSearchPollMs)) return Edge::Ended;
        }
    }
    return Edge::Found;
}

// A wait of no time: false once the search's work was ended, so that no step follows a command whose wait the
// end cut short.
bool carriesOn(WiperSearchIo& io) { return io.Wait(0); }

// The search's stop; one that a restart asked for is logged as such, not as a fault.
bool stopped(WiperSearchIo& io) {
    if (!carriesOn(io)) PageLog("Wiper down position: a restart ended the search, nothing stored");
    return false;
}

}  // namespace

int WiperStepPulses() {
    const MachineRead machine;
    return machine->WiperStep ? machine->WiperStep : BeltMachine().WiperPositionStep;
}

WiperSearchIo& MachineWiperSearchIo() {
    static MachineIo io;
    return io;
}

bool FindWiperDownPosition(WiperSearchIo& io) {
    if (!io.HasDrive()) {
        PageLog("Wiper down position: no wiper drive");
        return false;
    }
    io.SetRoundUp(0);
    if (!io.Home()) return stopped(io);
    const int jogSpeed = io.JogSpeed();
    io.Jog(jogSpeed);
    const Edge first = passSensor(io, kWiperEdgeSearchLimitMs);
    io.Jog(0);
    if (first != Edge::Found) {
        if (first == Edge::Fault)
            PageLog("Wiper down position: drive fault while searching the home sensor");
        else if (first == Edge::TimedOut)
            PageLog("Wiper down position: home sensor not passed within %d ms", kWiperEdgeSearchLimitMs);
        return stopped(io);
    }
    // A settle cut short leaves the position still moving: it is not read.
    if (!io.Wait(kWiperSearchSettleMs)) return stopped(io);
    const int passed = io.Position();
    io.Home();
    if (!carriesOn(io)) return stopped(io);
    if (!io.MoveAndWait(passed + kWiperSearchBackSteps * io.WiperStep(), io.ToStartSpeed())) return stopped(io);
    io.Jog(jogSpeed / kWiperSlowJogDivider);
    const Edge second = passSensor(io, kWiperSlowSearchLimitMs);
    io.Jog(0);
    if (second != Edge::Found) {
        if (second == Edge::Fault)
            PageLog("Wiper down position: drive fault during the slow search");
        else if (second == Edge::TimedOut)
            PageLog("Wiper down position: down edge not found within %d ms", kWiperSlowSearchLimitMs);
        return stopped(io);
    }
    if (!io.Wait(kWiperSearchSettleMs)) return stopped(io);
    const int down = io.Position();
    io.StoreDownPosition(down);
    // Stored before the restart asked for the machine back: found, but the wiper stays where it is (the rebuild
    // sets the drive's round-up from the stored position).
    if (!io.Wait(kWiperSearchSaveWaitMs)) {
        PageLog("Wiper down position found: %d; a restart ended the search before the wiper went home", down);
        return true;
    }
    io.Home();
    io.SetRoundUp(down);
    PageLog("Wiper down position found: %d", down);
    io.ShowLocalMode();
    return true;
}
