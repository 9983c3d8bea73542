#include "sim/machines/fault_campaign.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/kvr_app.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "machine/units/ext_roll.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/flexi.h"
#include "sim/devices/impact67.h"
#include "sim/devices/m200.h"
#include "sim/devices/mkt_drive.h"
#include "sim/devices/qva501.h"
#include "sim/devices/vzb231.h"
#include "sim/devices/vzb_motion_board.h"
#include "sim/gateway/gateway_sim.h"
#include "sim/machines/belt_rig.h"
#include "state/app_state.h"

namespace faults {

namespace {

using Clock = std::chrono::steady_clock;
using qv::sim::DeviceModel;

// How long each outcome may take: errors show within a few guarding periods, commands end within their own
// limits (30 s at most for the motions used here), a stopped motion settles within its deceleration.
constexpr int kErrorWaitMs = 8000;
constexpr int kCommandLimitMs = 45000;
constexpr int kRestLimitMs = 10000;
constexpr int kMotionStartMs = 600;
constexpr int kRestartLimitMs = 120000;
constexpr int kStartupLimitMs = 180000;
constexpr int kDoorsLimitMs = 30000;

constexpr std::uint16_t kStatusword = 0x6041;
constexpr std::uint16_t kSetpointAcknowledge = 1u << 12;
// A bare emergency message of a device that reports its faults otherwise: "device hardware" in the register.
constexpr std::uint16_t kBareEmergency = 0x5000;
constexpr std::uint32_t kAbort = qv::sim::sdoabort::kGeneral;

bool waitFor(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The devices' own fault reports.
void driveFault(DeviceModel& m) { static_cast<qv::sim::Cia402Drive&>(m).injectFault(0x4102); }
void motorAlarm(DeviceModel& m) { static_cast<qv::sim::MktDrive&>(m).injectAlarm(3); }
void tapeFault(DeviceModel& m) { static_cast<qv::sim::Qva501&>(m).setFault(0xFF10); }
void boardError(DeviceModel& m) { static_cast<qv::sim::VzbMotionBoard&>(m).boardError(7, 1); }
void heaterError(DeviceModel& m) { static_cast<qv::sim::Vzb231Model&>(m).setErrors(1u << 1); }
void moduleFault(DeviceModel& m) { static_cast<qv::sim::FlexiModel&>(m).setModule(1, 0x01); }
void outputShort(DeviceModel& m) { static_cast<qv::sim::Impact67Model&>(m).setShortCircuit(true); }
void heaterMended(DeviceModel& m) { static_cast<qv::sim::Vzb231Model&>(m).setErrors(0); }
void moduleMended(DeviceModel& m) { static_cast<qv::sim::FlexiModel&>(m).setModule(1, 0); }
void outputMended(DeviceModel& m) { static_cast<qv::sim::Impact67Model&>(m).setShortCircuit(false); }
void inverterTrip(DeviceModel& m) { static_cast<qv::sim::M200Model&>(m).trip(0x1000); }

// Handshake bits: the drives' set-point acknowledge, the VZB boards' execute bit, the safety gateway's
// "Operational" bit of its Flexi Line byte.
void setpointStuck(DeviceModel& m, bool on) {
    if (on) m.stickBits(kStatusword, 0, kSetpointAcknowledge, 0);
    else m.release(kStatusword, 0);
}
void executeStuck(DeviceModel& m, bool on) {
    if (on) m.stickBit("execute", false);
    else m.releaseBit("execute");
}

constexpr const char* kBoardErrorAtRest = "a board error at rest is logged and reset by its driver";

const std::vector<Kind> kKinds = {
    {"LXM32 servo drive", "Xaxis", Motion::Carriage, driveFault, setpointStuck, true},
    {"LXM32 servo drive behind gateway 4", "ExtUnwinder", Motion::ExtRolls, driveFault, nullptr, false},
    {"MKT servo drive", "Z1 Motor", Motion::Height, motorAlarm, setpointStuck, false},
    {"QVA501 position sensor", "Z1 Encoder", Motion::Height, tapeFault, nullptr, false},
    {"VZB196 motor-axis board", "Wiper", Motion::Wiper, boardError, executeStuck, false, kBoardErrorAtRest},
    // On the dual-carriage machine the carriage boards carry valves and sensors only: no motion of their own.
    {"VZB183 carriage board", "Carriage1", Motion::Carriage, boardError, nullptr, false,
     "the board runs no motion here: its error is logged and reset by its driver", true},
    {"VZB184 ink-supply board", "PMU+ISS", Motion::Carriage, nullptr, nullptr, false},
    {"VZB224 I/O board", "AFS-IO", Motion::Belt, nullptr, nullptr, false},
    {"VZB231 temperature board", "Belt Heater", Motion::Belt, heaterError, nullptr, false, nullptr, false, heaterMended},
    {"Pressure-roll board", "Roll Control", Motion::Roll, heaterError, nullptr, false, nullptr, false, heaterMended},
    {"VZB238 keypad", "Keypad", Motion::Belt, nullptr, nullptr, false},
    // Its "Operational" and line bits are states the status line shows; no command waits on them.
    {"FLEXI safety gateway", "SafetyPLC", Motion::Carriage, moduleFault, nullptr, false,
     "a module diagnostic is listed on the safety status page", true, moduleMended},
    {"IMPACT67 I/O module", "Washer Control", Motion::Washer, outputShort, nullptr, false, nullptr, false,
     outputMended},
    {"M200 inverter", "Washer Motor", Motion::Washer, inverterTrip, nullptr, false},
};

const std::vector<Fault> kFaults = {Fault::Silence, Fault::LostHeartbeat, Fault::Emcy, Fault::SdoAbort,
                                    Fault::StuckBit};

bool fatal(std::int32_t code) {
    return code == fieldbus::ErrNodeGuarding || code == fieldbus::ErrHeartbeat || code == fieldbus::ErrDataLink ||
           code == fieldbus::ErrGatewayFailure;
}

int printerState() {
    KvrApp* app = KvrApp::Instance();
    return app ? app->PrinterState() : -1;
}

// Cycles go on (1), stopped on a fatal field-bus error (0), or stopped without one (-1).
int loopState() {
    QVFauto* a = QVFauto::Instance();
    if (!a || !a->IsRunning()) return 0;
    const std::int32_t before = a->Cycles();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (a->Cycles() != before) return 1;
    return fatal(FieldBus::GetError().code) ? 0 : -1;
}

// The unit whose axis 0 runs the motion, and the device model that moves.
QVFdrv* unitOf(Motion motion) {
    PLOTTER& m = Plotter();
    switch (motion) {
    case Motion::Carriage: return m.XAxisUnit;
    case Motion::Belt: return m.MediaAxisUnit;
    case Motion::Height: return m.ZAxisUnit;
    case Motion::Wiper: return m.WiperUnit;
    case Motion::Washer: return m.WasherSlot;
    case Motion::Unwinder: return m.UnwinderUnit;
    case Motion::Roll: return m.MovingRollUnit;
    case Motion::ExtRolls: return nullptr;
    }
    return nullptr;
}

const char* moverOf(Motion motion) {
    switch (motion) {
    case Motion::Carriage: return "Xaxis";
    case Motion::Belt: return "Yaxis";
    case Motion::Height: return "Z1 Motor";
    case Motion::Wiper: return "Wiper";
    case Motion::Washer: return "Washer Motor";
    case Motion::Unwinder: return "Unwinder";
    case Motion::Roll: return "Roll Motor";
    case Motion::ExtRolls: return "ExtUnwinder";
    }
    return "";
}

// Whether the moving device stands still: its position unchanged over a short while, or an inverter's speed 0.
bool stands(const beltrig::BeltRig& rig, Motion motion) {
    const beltrig::Device* d = rig.Find(moverOf(motion));
    if (!d) return true;
    DeviceModel* model = d->model.get();
    if (auto* inverter = dynamic_cast<qv::sim::M200Model*>(model)) return inverter->speed() == 0;
    auto position = [model]() -> double {
        if (auto* drive = dynamic_cast<qv::sim::Cia402Drive*>(model)) return drive->position();
        if (auto* board = dynamic_cast<qv::sim::VzbMotionBoard*>(model)) return board->position();
        return 0;
    };
    const double before = position();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return position() == before;
}

bool atRest(const beltrig::BeltRig& rig, Motion motion) {
    return waitFor([&] { return stands(rig, motion); }, kRestLimitMs);
}

// The speed in the servo drive's units (motor r/min) at which its axis covers countsPerSecond: slow enough for
// the fault to meet the motion under way.
int servoSpeed(Motion motion, double countsPerSecond) {
    double countsPerRevolution = 0;
    if (QVFdrv* unit = unitOf(motion)) unit->Get("EncoderResolution", &countsPerRevolution, 0);
    if (countsPerRevolution <= 0) return static_cast<int>(countsPerSecond);
    return std::max(1, static_cast<int>(countsPerSecond * 60 / countsPerRevolution));
}

// Runs the motion to its end (or its failure); 1 when it was carried out.
int runMotion(Motion motion) {
    switch (motion) {
    case Motion::Carriage:
        // 100 mm at 40 mm/s.
        return CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, ParmInt("Motion.Carriage.CappingPosition") + XMm(100), 0,
                                   servoSpeed(motion, XMm(40)));
    case Motion::Belt: {
        // 20000 counts in about five seconds.
        CTRL_SetOutput(9, 1);
        const int done = CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, 20000, 1, servoSpeed(motion, 4000));
        CTRL_SetOutput(9, 0);
        return done;
    }
    case Motion::Height: {
        const int top = std::max(ParmInt("Motion.CarriageHeight.Offset"), ParmInt("Motion.Carriage.WipingPositionZ"));
        return CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, top + ZMm(40), 0);
    }
    case Motion::Wiper: {
        // Out along its travel and home again: long enough to meet the fault under way (the delivered wiping
        // positions are all 0).
        for (const auto& [key, value] : {std::pair{"Motion.Wiper.EndPos", 900}, std::pair{"Motion.Wiper.ToEndSpeed", 22}})
            if (QVFparm* p = QVFparm::Find(key); p && p != &ParmFallback && ParmInt(key) == 0) p->SetValue(value, false);
        if (CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 2) != 1) return 0;
        return CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT);
    }
    case Motion::Washer: {
        const int done = CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 1);
        return CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 0) && done;
    }
    case Motion::Unwinder:
    case Motion::Roll: {
        QVFdrv* unit = unitOf(motion);
        if (!unit) return 0;
        unit->Jog(0, 1, 1, 1000, qvfdrv::kKeep, qvfdrv::kKeep);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        unit->Jog(0, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
        return QVFauto::WaitAxes(10000, {unit}) == 1;
    }
    case Motion::ExtRolls: {
        PLOTTER& m = Plotter();
        AverageProductionSpeed = 0.2f;
        ExtUnwinder_OnPrintPhase(m, 1);
        ExtWinder_OnPrintPhase(m, 1);
        for (int step = 0; step < 20; ++step) {
            ExtUnwinder_OnPrintPhase(m, 5);
            ExtWinder_OnPrintPhase(m, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // The print ends: the rolls' jogs stop.
        ExtUnwinder_OnPrintPhase(m, 3);
        ExtWinder_OnPrintPhase(m, 3);
        AverageProductionSpeed = 0.0f;
        return 1;
    }
    }
    return 0;
}

// A motion on its own thread, timed.
class MotionRun {
public:
    explicit MotionRun(Motion motion) : start_(Clock::now()) {
        thread_ = std::thread([this, motion] {
            result_ = runMotion(motion);
            ms_ = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
            done_ = true;
        });
    }
    ~MotionRun() {
        // A command that never returns would keep its thread: the campaign reports it and lets it go.
        if (thread_.joinable()) {
            if (done_) thread_.join();
            else thread_.detach();
        }
    }
    bool Done() const { return done_; }
    bool Wait(int ms) { return waitFor([this] { return done_.load(); }, ms); }
    int Ms() const { return ms_; }

private:
    Clock::time_point start_;
    std::atomic<bool> done_{false};
    std::atomic<int> result_{0}, ms_{0};
    std::thread thread_;
};

}  // namespace

const char* Name(Fault fault) {
    switch (fault) {
    case Fault::Silence: return "silence";
    case Fault::LostHeartbeat: return "lost heartbeat";
    case Fault::Emcy: return "EMCY";
    case Fault::SdoAbort: return "SDO abort";
    case Fault::StuckBit: return "stuck handshake bit";
    }
    return "?";
}

const char* Name(Phase phase) { return phase == Phase::Idle ? "idle" : "moving"; }

const std::vector<Fault>& AllFaults() { return kFaults; }

const std::vector<Kind>& Kinds() { return kKinds; }

const Kind* FindKind(const std::string& device) {
    for (const Kind& k : kKinds)
        if (device == k.device) return &k;
    return nullptr;
}

bool Outcome::ok() const {
    if (!injected) return true;
    return raised && commandReturned && stopped && !loopStalled && startEnded && restarted;
}

std::string Outcome::Summary() const {
    if (!injected) return "n/a (" + note + ")";
    std::string s = ok() ? "ok" : "FAILED";
    s += ": error ";
    s += errors.empty() ? std::string("none") : errors.front().substr(0, errors.front().find(' '));
    if (errors.size() > 1) s += " +" + std::to_string(errors.size() - 1);
    s += commandReturned ? ", command back in " + std::to_string(commandMs) + " ms" : ", COMMAND HANGS";
    if (!moved) s += " (motion had not started)";
    if (!stopped) s += ", MOTION NOT STOPPED";
    if (loopStalled) s += ", LOOP STALLED";
    else if (loopEnded) s += ", loop ended";
    if (!startErrors.empty())
        s += std::string(", start with it: ") + startErrors.front().substr(0, startErrors.front().find(' ')) +
             (startRefused ? " (refused)" : " (started)");
    if (!startEnded) s += ", START HANGS";
    s += restarted ? ", restarted" : ", NO RESTART";
    if (!note.empty()) s += " (" + note + ")";
    return s;
}

Campaign::Campaign(beltrig::BeltRig& rig, std::function<std::vector<std::string>()> errors, std::function<void()> clear)
    : rig_(rig), errors_(std::move(errors)), clear_(std::move(clear)) {}

bool Campaign::restart() {
    // As the start-up page's restart: the restart thread takes the machine down and builds it again.
    CTRL_JoinBackgroundThreads(kStartupLimitMs);
    CTRL_Init(2);
    CTRL_JoinBackgroundThreads(kRestartLimitMs);
    QVFauto* a = QVFauto::Instance();
    if (!a || !a->IsRunning() || printerState() != 1) return false;
    if (!beltrig::WaitDoorsClosed(kDoorsLimitMs)) return false;
    if (CTRL_StartupThread() != 1) return false;
    CTRL_JoinBackgroundThreads(kStartupLimitMs);
    return printerState() == 3;
}

bool Campaign::Ready() {
    if (printerState() == 3 && loopState() == 1) return true;
    return restart();
}

// The carriage free to move and the wiper clear: capping open, carriage raised above the wiper, X powered.
void Campaign::prepareMotion() {
    CTRL_SetOutput(27, 1);
    CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0);
    const int top = std::max(ParmInt("Motion.CarriageHeight.Offset"), ParmInt("Motion.Carriage.WipingPositionZ"));
    CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, top + ZMm(2), 0);
}

Outcome Campaign::Run(const Kind& kind, Fault fault, Phase phase) {
    Outcome o;
    const beltrig::Device* device = rig_.Find(kind.device);
    if (!device) {
        o.injected = false;
        o.note = "no such device";
        return o;
    }
    if (fault == Fault::StuckBit && !kind.stuck) {
        o.injected = false;
        o.note = "no handshake bit of it is in use on this machine";
        return o;
    }
    if (!Ready()) {
        o.note = "the machine was not ready before the fault";
        return o;
    }
    DeviceModel& model = *device->model;
    gwsim::GatewaySim* gateway = rig_.Gateway(device->gateway);

    // A motion runs during the move, and at rest to meet a stuck handshake.
    if (phase == Phase::Moving || fault == Fault::StuckBit) prepareMotion();
    clear_();
    std::unique_ptr<MotionRun> motion;
    if (phase == Phase::Moving) {
        motion = std::make_unique<MotionRun>(kind.motion);
        std::this_thread::sleep_for(std::chrono::milliseconds(kMotionStartMs));
        o.moved = !motion->Done();
    }

    auto inject = [&](bool on) {
        switch (fault) {
        case Fault::Silence: model.setSilent(on); break;
        case Fault::LostHeartbeat:
            if (gateway) gateway->SetGuardingLost(device->line, device->node, on);
            break;
        case Fault::Emcy:
            if (!on) {
                // Mended before the restart; the others are cleared by the device's own reset.
                if (kind.emcyClear) kind.emcyClear(model);
                break;
            }
            if (kind.emcy) kind.emcy(model);
            else model.emergency(kBareEmergency, 0x01);
            break;
        case Fault::SdoAbort: model.abortEverySdo(on ? kAbort : 0); break;
        case Fault::StuckBit: kind.stuck(model, on); break;
        }
    };
    auto raised = [&] { return !errors_().empty(); };
    inject(true);
    // What only shows when the device is used: an SDO it must take, a handshake it must give.
    if (fault == Fault::SdoAbort && kind.runtimeSdo) {
        if (QVFdrv* unit = unitOf(kind.motion)) unit->axes[0].encoderRefreshMs += 10;
    }
    waitFor(raised, phase == Phase::Moving || fault == Fault::Silence || fault == Fault::LostHeartbeat ||
                            fault == Fault::Emcy
                        ? kErrorWaitMs
                        : 1000);
    if (motion) {
        o.commandReturned = motion->Wait(kCommandLimitMs);
        o.commandMs = motion->Ms();
    }
    if (!raised() && fault == Fault::StuckBit && o.commandReturned) {
        MotionRun again(kind.motion);
        o.commandReturned = again.Wait(kCommandLimitMs);
        o.commandMs = again.Ms();
        waitFor(raised, kErrorWaitMs);
    }
    o.errors = errors_();
    o.raised = !o.errors.empty();
    const int loop = loopState();
    o.loopEnded = loop == 0;
    o.loopStalled = loop < 0;
    // Whatever ran, the motion comes to rest: an axis the machine gave up on loses its power.
    o.stopped = atRest(rig_, kind.motion);
    if (fault == Fault::Emcy && !o.raised &&
        (!kind.emcy || (kind.quietAtRest && (phase == Phase::Idle || kind.quietWhileMoving)))) {
        // Boards that report their faults in their PDOs take no notice of an emergency message; a motion
        // board's error at rest is only logged and reset. The machine must go on unharmed.
        o.raised = !o.loopEnded && !o.loopStalled;
        o.note = kind.emcy ? kind.quietAtRest : "a bare emergency message, ignored by its driver";
    }

    if (fault == Fault::SdoAbort) {
        // Started again with the fault still there, the bus start must fail with an error, not hang.
        clear_();
        CTRL_JoinBackgroundThreads(kStartupLimitMs);
        CTRL_Init(2);
        o.startEnded = CTRL_JoinBackgroundThreads(kRestartLimitMs);
        // An error latched by the start is raised by the loop's first cycles.
        waitFor(raised, 2000);
        o.startErrors = errors_();
        o.startRefused = printerState() != 1;
        if (!o.raised) o.raised = !o.startErrors.empty();
    }
    inject(false);
    clear_();
    o.restarted = restart();
    if (!o.restarted) {
        for (const std::string& e : errors_()) o.note += (o.note.empty() ? "" : "; ") + e;
    }
    return o;
}

}  // namespace faults
