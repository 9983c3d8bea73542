// The moving roll's object: its devices and function blocks, its axis slots, settings and queries, and the
// supervision of heater, sensors and tension. The cycle of its modes is in moving_roll_modes.cpp.
#include "machine/units/moving_roll.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "automation/fieldbus.h"
#include "automation/gateway/vzb_fb.h"
#include "drivers/device_driver.h"
#include "drivers/lxm32.h"
#include "drivers/vzb224.h"
#include "drivers/vzb231.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "state/print_engine_state.h"

using mroll::Fault;

namespace {

constexpr int kGateway = 1;
// The names stand in the order of mroll::Mode, and those below in the order of mroll::UpDown. A
// state added to an enum needs its name at the same place here, or the later states show under the
// wrong name.
constexpr const char* kModeNames =
    "STOPPED, ENTER_PENDULUM_MODE, PENDULUM_MODE, EXIT_PENDULUM_MODE, ENTER_FOLLOW_MODE, FM_MOVE_TO_START, "
    "FM_WAIT_MOVE_TO_START, FM_BEGIN, FOLLOW_MODE, FM_LIMIT_REACHED_MIN, FM_LIMIT_REACHED_MAX, FM_EXITING_LIMITS, "
    "FM_SOFT_STOP";
constexpr const char* kUpDownNames =
    "IDLE, MOVE_DOWN, WAIT_DOWN, DOWN_DELAY, DOWN, DOWN_TIMEOUT, MOVE_UP, WAIT_UP, MOVE_TO_START";

struct FaultRow {
    std::int32_t subcode;
    const char* text;  // as registered: "$u|" and the text the unit shows
};
// Each text must begin with the three characters "$u|", because FaultText skips exactly three. The
// constructor registers each row, so a new subcode needs only its enum value and a row here.
constexpr FaultRow kFaults[] = {
    {Fault::SsrFailure, "$u|SSR failure"},
    {Fault::ThermalSwitchOff, "$u|Thermal switch off"},
    {Fault::MovingDownTimeout, "$u|Moving down timeout"},
    {Fault::MovingUpTimeout, "$u|Moving up timeout"},
    {Fault::SelvedgeMotorsFailure, "$u|Selvedge motors failure"},
    {Fault::ElFailure, "$u|E+L failure"},
    {Fault::TimeoutGoingToMin, "$u|Timeout going to min"},
    {Fault::TimeoutSoftStopping, "$u|Timeout soft stopping"},
    {Fault::DownSensorNotActive, "$u|PressureRoll down sensor not active"},
    {Fault::ElExcessiveTension, "$u|E+L Excessive tension"},
    {Fault::TemperatureSensorFault, "$u|Pressure roll temperature sensor fault"},
    {Fault::TemperatureOverSetpoint, "$u|Pressure roll temperature sensor over setpoint"},
};
constexpr std::int32_t kFaultFlags = 0x60;

// Supervision: how long each condition must hold.
constexpr std::int32_t kSsrReadyMs = 2000, kThermalMs = 1500, kColdMs = 5000, kHotMs = 1000, kElReadyMs = 1500,
                       kTensionMs = 500, kSelvedgeMs = 500;
// 50 is 5.0 degrees and 700 is 70.0 degrees, in the unit of PressureRollTemperature.
constexpr std::int16_t kColdLimit = 50, kHotLimit = 700;  // tenths of a degree

// The follow blocks' fixed scalings.
constexpr std::int32_t kUnitScale = 10000;
constexpr std::int32_t kPercentScale = 100;

// The blocks take floats in 32-bit integer slots, so the bit pattern is carried over and not the
// value: 1.0f goes in as 0x3F800000, where a plain cast would give 1.
std::uint32_t floatBits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
void setFloatParameter(VZB_FB& block, int i, float v) { block.parameters[i] = static_cast<std::int32_t>(floatBits(v)); }

// The caller's buffer must hold 128 bytes; a longer text is cut and still terminated. A null
// buffer is allowed and also answers 1, so a caller can ask whether there is a message without
// fetching it.
int copyText(void* out, const char* text) {
    if (out) std::snprintf(static_cast<char*>(out), 128, "%s", text);
    return 1;
}

}  // namespace

// The result points into the constant table past the "$u|" mark, so it stays valid and must not be
// freed: 3 gives "Moving down timeout".
const char* mroll::FaultText(std::int32_t subcode) {
    for (const FaultRow& r : kFaults)
        if (r.subcode == subcode) return r.text + 3;
    return nullptr;
}

// NaN gives 0 and the ends saturate, since casting a double outside the 32-bit range is undefined.
// Inside the range the fraction is dropped toward zero: -2.9 becomes -2.
std::int32_t mroll::Trunc(double v) {
    if (v != v) return 0;
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(v);
}

// The sign is taken off first because pow of a negative base with a fractional exponent is NaN.
// 2500 counts give 60 * 0.25^0.6 = 26.1, so 26; -20000 counts give -90.9, which is held at -80.
std::int32_t mroll::ReturnSpeedCorrection(std::int32_t delta) {
    const double s = delta < 0 ? -1.0 : 1.0;
    const double c = 60.0 * s * std::pow(std::abs(static_cast<double>(delta)) / 10000.0, 0.6);
    return mroll::Trunc(c < -80.0 ? -80.0 : c > 80.0 ? 80.0 : c);
}

MovingRoll::MovingRoll(const char* unitName, int unit) {
    mode_.SetNames("M.Roll Mode", kModeNames);
    upDown_.SetNames("M.Roll UpDown", kUpDownNames);
    SetName(unitName);
    deviceId = unit;
    // Registered before the devices and blocks are set up, because log() files its lines under
    // this source.
    logSource = static_cast<std::uint8_t>(EventLogger::Instance().RegisterSource("MovingRoll"));
    // A new roll unit starts from a roll that is up and in no mode.
    RollActiveMode = 0;
    RollModeLed = PressureRollLed = 0;
    PressureRollTimedOut = 0;
    RollMoveToStart = 0;
    CompSpeed = ElTension = ElPidResult = 0;
    // The axes start as completed: mirrorRollMotor passes on a completion only after Jog, Move or
    // Home has reset the one here.
    for (QVFaxis& a : axes) a.done.Set();

    // Must come before the axis values below are handed over, since copyAxisValues does nothing
    // without a roll motor.
    createRollDevices();

    QVFaxis& ax = axes[0];
    ax.jog[0] = 600;
    ax.jog[1] = 1800;
    ax.jog[2] = 4000;
    ax.move[0] = 600;
    ax.move[1] = 1800;
    ax.move[2] = 4000;
    ax.home[0] = 60;
    ax.home[1] = 300;
    ax.homeAcceleration = 1800;
    ax.homeDeceleration = 4000;
    ax.motionTimeoutMs = 90000;
    ax.minJogSpeed = -3000;
    ax.maxJogSpeed = 3000;
    ax.encoderRefreshMs = 10;
    // Hands over the jog speeds and the option values, such as speed limits and time-out. The move
    // and home values set above reach the motor when Move or Home is called.
    copyAxisValues(true, false, false);

    RegisterError(500, "$u|<Driver error>", 0);
    for (const FaultRow& r : kFaults) RegisterError(500, r.subcode, r.text, kFaultFlags);

    // Set before the blocks are made, because both set-up methods write the return speed into a
    // block input.
    returnSpeed_ = mroll::kInitialReturnSpeed;
    PLOTTER& m = Plotter();
    if (RollControl) {
        VZB231& c = *RollControl;
        c.BindDigitalInput(0, 1, &m.MediaFeed.PressureRollUp, "Roll Up");
        c.BindDigitalInput(0, 2, &m.MediaFeed.PressureRollDown, "Roll Down");
        c.BindDigitalInput(0, 3, &SsrReady, "SSR Ready");
        // Without a heater on the bench the relay's thermal switch reads as closed.
        if (FieldBus::DebugAuto()) SsrThermal = 1;
        else c.BindDigitalInput(0, 4, &SsrThermal, "SSR T.SW");
        c.BindDigitalInput(0, 5, &WidenerThermal, "Widener T.SW");
        c.BindDigitalInput(0, 6, &SelvedgeThermal, "SelvedgeOp T.SW");
        c.BindDigitalOutput(0, 1, &RollDownRequest, "Roll down");
        c.BindDigitalOutput(0, 2, &m.Widener, "Widener");
        c.BindDigitalOutput(0, 3, &SelvedgeOpener, "SelvEdgeOpener");
    }

    Delta = std::make_unique<VZB_FB_DELTA>();
    Select = std::make_unique<VZB_FB_SELECTOR>();
    if (!Delta->Attach(kGateway, "MovingRoll::delta") || !Select->Attach(kGateway, "MovingRoll::select"))
        log("No gateway %d: the follow blocks stay in the controller", kGateway);
    const bool withBelt = m.MediaAxisUnit != nullptr;
    // Runs before createElDevices, which uses the belt's and the roll's mm per revolution worked
    // out here.
    if (withBelt) setUpFollowBlocks();
    if (ParmInt("Options.EnableWidener") == 2) createElDevices(withBelt);
}

// The devices belong to the machine object's table; the blocks leave their gateway with the unit.
// The motors and boards are this unit's own: a rebuild after a restart makes new ones.
MovingRoll::~MovingRoll() {
    ReleaseRef(nullptr, &RollMotor);
    ReleaseRef(nullptr, &RollControl);
    ReleaseRef(nullptr, &ElMotor);
    ReleaseRef(nullptr, &ElControl);
}

void MovingRoll::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    EventLogger::Instance().VPrintf(logSource, format, args);
    va_end(args);
}

void MovingRoll::createRollDevices() {
    PLOTTER& m = Plotter();
    RollMotor = LXM32::CreateLXM32i("Roll Motor", 20012, "pelor_vzb:1->can1:12", "");
    if (RollMotor) {
        m.AddDevice(RollMotor);
        RollMotor->Set("ConfigFile", "DeviceConfigs/YQKR8-SM-05.ccr", 0);
        RollMotor->SetValues("EncoderScaling", nullptr, 1, 2000);
        RollMotor->BindAxisOutput(0, "Halt", &m.MediaFeed.ProtectionStatus);
        RollMotor->BindAxisOutput(0, "Power", &MotorPower);
    }
    RollTravelPerRev = mroll::kRollTravelPerRev;
    // The two constants belong together: 13.74687 mm per revolution times 145.48766 counts per mm
    // is 2000 counts per revolution, the number given to EncoderScaling above. Changing one calls
    // for changing the others.
    RollCountsPerMm = mroll::kRollCountsPerMm;
    RollLoweredMode = 0;
    RollControl = VZB231::Create("Roll Control", 20700, "pelor_vzb:1->can1:7");
    if (RollControl) {
        m.AddDevice(RollControl);
        RollControl->Set("ConfigFile", "DeviceConfigs/YQKR8-SC-03.ccr", 0);
        RollControl->Set("OUT Diagnostic", nullptr, 0);
        RollControl->BindAnalogInput(0, 1, &PressureRollTemperature);
    }
}

// Wires the path from belt to roll: the belt's actual speed goes into Delta, Delta's result into
// input 1 of Select, and the result of Select onto the roll motor's jog speed. The constructor
// calls this only when there is a belt drive, and the resolution query at the end relies on that.
void MovingRoll::setUpFollowBlocks() {
    PLOTTER& m = Plotter();
    QVFdrv* belt = m.MediaAxisUnit;
    const std::uint32_t beltSpeed = belt ? belt->FindIoPoint("Actual speed", qvfdrv::AnySection) : 0;
    if (beltSpeed) Delta->Link("value1", beltSpeed);
    else log("The belt drive %s has no \"Actual speed\": the roll cannot follow it", belt ? belt->name : "(none)");
    Delta->SetInput32(1, 1, static_cast<std::uint32_t>(mroll::Trunc(ReturnSpeed())));
    Delta->SetInput32(3, 0, 0);
    // Fractions go in as integers with their scale in the next parameter: a Kspeed of 1.25 becomes
    // 12500 beside 10000, and an AccDecReduction of 1.5 becomes 150 beside 100. Digits beyond the
    // scale are cut off.
    Delta->parameters[0] = mroll::Trunc(ParmValue("Motion.PressureRoll.Kspeed") * kUnitScale);
    Delta->parameters[1] = kUnitScale;
    Delta->parameters[4] = mroll::Trunc(ParmValue("Motion.PressureRoll.AccDecReduction") * kPercentScale);
    Delta->parameters[5] = kPercentScale;
    // Index 1 of the selector is the belt-follow speed; index 0 is left for the speed the host
    // computes.
    Select->Link("value[1]", Delta->PinLinkWord("result"));
    if (RollMotor) Select->MapObject(RollMotor->FindIoPoint("Jog speed", qvfdrv::OutputSection), "result");
    rollMmPerRev_ = RollTravelPerRev;
    // Starts at 0, so a belt drive that does not fill it in leaves the belt's travel at 0 and not
    // at a random value.
    double countsPerRev = 0;
    belt->Get("EncoderResolution", &countsPerRev, m.MediaAxisIndex);
    const double beltResolution = ParmValue("Motion.Belt.EncoderResolution");
    // The belt parameter is in counts per inch: 10000 counts per revolution at 2540 counts per
    // inch are 10000 * 25.4 / 2540 = 100 mm per revolution. A missing resolution gives 0 in place
    // of a division by zero.
    beltMmPerRev_ = beltResolution > 0 ? countsPerRev * 25.4 / beltResolution : 0;
}

void MovingRoll::createElDevices(bool withBelt) {
    PLOTTER& m = Plotter();
    ElMotor = LXM32::CreateLXM32i("E+L Motor", 20016, "pelor_vzb:1->can1:16", "");
    if (ElMotor) {
        m.AddDevice(ElMotor);
        ElMotor->Set("ConfigFile", "DeviceConfigs/YQKR8-EL-01.ccr", 0);
        ElMotor->BindAxisOutput(0, "Halt", &m.MediaFeed.ProtectionStatus);
        // These values go straight to the motor's axis, as this unit's own axis 0 stands for the
        // roll motor and copyAxisValues serves that one only.
        QVFaxis& ax = ElMotor->axes[0];
        ax.jog[0] = 600;
        ax.jog[1] = 12000;
        ax.jog[2] = 12000;
        ax.minJogSpeed = -3000;
        ax.maxJogSpeed = 3000;
        ax.encoderRefreshMs = 1000;
        ElMotor->SetValues("EncoderScaling", nullptr, 1, 2048);
    }
    ElControl = VZB224::Create("E+L Control", 21300, "pelor_vzb:1->can1:13");
    if (ElControl) {
        m.AddDevice(ElControl);
        // The PID block looks this input up again by the name "tension", so the two strings must
        // stay the same.
        ElControl->BindAnalogInput(0, 1, &tensionRaw_, "tension");
        ElControl->BindDigitalInput(0, 1, &ElReady, "EL Ready");
        ElControl->BindDigitalOutput(0, 1, &ElCenteringEnable, "el_CenteringUnitEn");
        ElControl->SetValues("AI Threshold", nullptr, 1, 5);
        ElControl->Set("AI Inhibit Time", nullptr, 20);
        ElControl->SetValues("AI Threshold", nullptr, 2, 1000);
    }
    // Motor and board are usable without a belt drive, but the blocks below read the belt's speed
    // and so need one.
    if (!withBelt) return;
    QVFdrv* belt = m.MediaAxisUnit;
    elMmPerRev_ = mroll::kElTravelPerRev;

    ElDelta = std::make_unique<VZB_FB_DELTA>();
    ElDelta->Attach(kGateway, "E+L::delta");
    if (std::uint32_t p = belt->FindIoPoint("Actual speed", qvfdrv::AnySection)) ElDelta->Link("value1", p);
    if (RollMotor) ElDelta->Link("value2", RollMotor->FindIoPoint("Actual speed", qvfdrv::AnySection));
    // The parameters are pairs of value and scale: mm per revolution of the belt, then of the roll
    // (137468 over 10000 for 13.74687), and last the inverse for the E+L motor, 10000 over 225671,
    // which is one revolution per 22.567 mm.
    ElDelta->parameters[0] = mroll::Trunc(beltMmPerRev_ * kUnitScale);
    ElDelta->parameters[1] = kUnitScale;
    ElDelta->parameters[2] = mroll::Trunc(mroll::kRollTravelPerRev * kUnitScale);
    ElDelta->parameters[3] = kUnitScale;
    ElDelta->parameters[4] = kUnitScale;
    ElDelta->parameters[5] = mroll::Trunc(mroll::kElTravelPerRev * kUnitScale);

    ElPid = std::make_unique<VZB_FB_PID>();
    ElPid->Attach(kGateway, "E+L::pid");
    if (ElControl) ElPid->Link("value", ElControl->FindIoPoint("tension", qvfdrv::AnySection));
    ElPid->Link("ffwd", ElDelta->PinLinkWord("result"));
    ElPid->SetInput32(1, 1, 0);  // enable
    // A setpoint of 100 stands for 1500 in the raw tension reading that the block gets as its
    // value, so 50 becomes 750.
    ElPid->SetSetPoint(static_cast<float>(ParmValue("Motion.EL.TensionSetpoint") * 1500 / 100));
    ElPid->SetInput32(3, 0, floatBits(static_cast<float>(ParmValue("Motion.EL.pid_kp"))));
    ElPid->SetInput32(3, 1, floatBits(static_cast<float>(ParmValue("Motion.EL.pid_ki"))));
    ElPid->SetInput32(4, 0, floatBits(0.0f));
    ElPid->SetInput32(4, 1, floatBits(1.0f));
    ElPid->parameters[9] = 10;  // update_timer
    setFloatParameter(*ElPid, 1, -5.0f);
    setFloatParameter(*ElPid, 2, 5.0f);
    ElPid->parameters[3] = 100;
    ElPid->parameters[4] = 100;
    ElPid->parameters[5] = 1;
    ElPid->parameters[6] = 25;
    ElPid->parameters[7] = 25;
    ElPid->parameters[8] = 1;

    ElSelect = std::make_unique<VZB_FB_SELECTOR>();
    ElSelect->Attach(kGateway, "E+L::select");
    // Index 1 follows the speed difference alone, while index 4, linked below, takes the PID's
    // result, which has the same difference as its feed-forward.
    ElSelect->Link("value[1]", ElDelta->PinLinkWord("result"));
    ElSelect->SetInput32(3, 0, static_cast<std::uint32_t>(-350));
    ElSelect->SetInput32(3, 1, 350);
    ElSelect->Link("value[4]", ElPid->PinLinkWord("result"));
    // The roll's return speed as the E+L motor speed with the same surface speed: 600 r/min *
    // 13.74687 / 22.56711 = 365 r/min after truncation.
    ElSelect->SetInput32(4, 1, static_cast<std::uint32_t>(mroll::Trunc(ReturnSpeed() * rollMmPerRev_ / elMmPerRev_)));
    if (ElMotor) ElSelect->MapObject(ElMotor->FindIoPoint("Jog speed", qvfdrv::OutputSection), "result");
}

// The unit's jog, move or home values and its option values, from the option byte to the motion time-out.
void MovingRoll::copyAxisValues(bool jog, bool move, bool home) {
    // The groups asked for are copied and the option values below go along every time, so a limit
    // changed on this unit's axis reaches the motor with the next jog start, move or home.
    if (!RollMotor) return;
    const QVFaxis& u = axes[0];
    QVFaxis& r = RollMotor->axes[0];
    if (jog) {
        r.jogMode = u.jogMode;
        for (int i = 0; i < 3; ++i) r.jog[i] = u.jog[i];
    }
    if (move) {
        r.moveKind = u.moveKind;
        for (int i = 0; i < 3; ++i) r.move[i] = u.move[i];
        r.target = u.target;
        r.move4 = u.move4;
        r.stopValue = u.stopValue;
        r.stopRequest = u.stopRequest;  // after the stop's value it hands over
    }
    if (home) {
        r.home[0] = u.home[0];
        r.home[1] = u.home[1];
        r.homeAcceleration = u.homeAcceleration;
        r.homeDeceleration = u.homeDeceleration;
    }
    r.option = u.option;
    r.encoderRefreshMs = u.encoderRefreshMs;
    r.minPosition = u.minPosition;
    r.maxPosition = u.maxPosition;
    r.minJogSpeed = u.minJogSpeed;
    r.maxJogSpeed = u.maxJogSpeed;
    r.maxCurrent = u.maxCurrent;
    r.motionTimeoutMs = u.motionTimeoutMs;
}

int MovingRoll::Set(const char* key, const char* text, int value) {
    using K = DeviceDriver;
    if (K::KeyIs(key, "SetPoint") || K::KeyIs(key, "Run")) {
        if (RollControl) RollControl->Set(key, text, value);
    } else if (K::KeyIs(key, "ComputeReturnSpeed")) {
        // The integer counts only when the text is null or empty. The text must be a number to its
        // last character: "0.25" is taken, while "0.25 m", "inf" and "nan" are refused and leave
        // the speed as it was. The answer is 0 in either case, so a refusal shows in the log
        // alone.
        double v = value;
        if (text && *text) {
            char* end = nullptr;
            v = std::strtod(text, &end);
            if (end == text || *end != 0 || !std::isfinite(v)) {
                log("ComputeReturnSpeed: \"%s\" is not a speed; the return speed stays %.3f r/min", text, ReturnSpeed());
                return 0;
            }
        }
        ComputeReturnSpeedFrom(v);
    }
    return 0;
}

void MovingRoll::ComputeReturnSpeedFrom(double metresPerSecond) {
    // 0.1 m/s is 6000 mm/min, and at 13.74687 mm per revolution that makes 436.5 r/min. Zero or a
    // negative speed keeps the old value, which the log line then shows again.
    if (metresPerSecond > 0) returnSpeed_.store(metresPerSecond * 1000 * 60 / rollMmPerRev_);
    log("r/min: %.3f", ReturnSpeed());
}

int MovingRoll::Get(const char* key, void* out, int) {
    using K = DeviceDriver;
    if (K::KeyIs(key, "CompSpeedParms")) {
        if (!out) return 0;
        auto** p = static_cast<const ImageVar<std::int32_t>**>(out);
        // Static, so that the address handed out in place of a missing motor's value stays valid
        // after the call. The caller keeps these pointers at its own risk beyond the life of the
        // motor.
        static const ImageVar<std::int32_t> none = 0;
        p[0] = RollMotor ? &RollMotor->axes[0].actualSpeed : &none;
        p[1] = RollMotor ? &RollMotor->axes[0].actualPosition : &none;
        p[2] = &FollowIndex;
        p[3] = &FollowResult;
        p[4] = &CompSpeed;
        return 1;
    }
    if (K::KeyIs(key, "ELdata")) {
        if (!out) return 0;
        auto** p = static_cast<const ImageVar<std::int32_t>**>(out);
        p[0] = &ElTension;
        p[1] = &ElPidResult;
        return 1;
    }
    const bool error = K::KeyIs(key, "ErrorMessage");
    if (!error && !K::KeyIs(key, "WarningMessage")) return 0;
    // Emptied before anything is decided, so a caller that gets 0 for either message key finds an
    // empty string and not an old message.
    if (out) static_cast<char*>(out)[0] = 0;
    // A fault of this unit goes before one of the motor, and only for "ErrorMessage"; the warning
    // key goes straight on to the motor.
    if (error && errorCode_) {
        const char* text = mroll::FaultText(errorCode_);
        return copyText(out, text ? text : "");
    }
    // The motor is asked only while it is not ready. Its text then gets the motor's name in front,
    // so the reader can tell it from a fault of the roll unit.
    if (!RollMotor || RollMotor->axes[0].ready) return 0;
    char motorText[160] = {};
    const int answer = RollMotor->Get(key, motorText, 0);
    if (motorText[0] && out) std::snprintf(static_cast<char*>(out), 128, "%s: %s", RollMotor->name, motorText);
    return answer;
}

// Resets the motors only. The unit's own errorCode_ stays until supervise sees the thermal switch,
// and with the E+L widener also its ready input, in order again.
bool MovingRoll::ResetFault() {
    if (RollMotor) RollMotor->ResetFault();
    if (ElMotor) ElMotor->ResetFault();
    return true;
}

// The roll motor's own request goes first: a cycle between the two then finds neither completion set.
void MovingRoll::Jog(int a, int on, int direction, std::int32_t v1, std::int32_t v2, std::int32_t v3) {
    if (a != 0 || !RollMotor) return;
    // Only a start hands over the jog values; a stop leaves those in the motor as they are.
    if (on) copyAxisValues(true, false, false);
    RollMotor->Jog(0, on, direction, v1, v2, v3);
    axes[0].errorWord = 0;
    axes[0].done.Reset();
}

bool MovingRoll::Move(int a, int kind, std::int32_t target, std::int32_t v1, std::int32_t v2, std::int32_t v3,
                      std::int32_t v4) {
    if (a != 0 || !RollMotor) return false;
    // Kind 3 goes out without a copy, so the target and speeds already in the motor's axis stay
    // untouched.
    if (kind != 3) copyAxisValues(false, true, false);
    const bool accepted = RollMotor->Move(0, kind, target, v1, v2, v3, v4);
    // The error is cleared before the completion is reset. The other way round, mirrorRollMotor
    // could copy the error of a quick failure in between, and this line would wipe it out. The
    // reset happens for a refused move too.
    axes[0].errorWord = 0;
    axes[0].done.Reset();
    return accepted;
}

void MovingRoll::Home(int a, std::int32_t v1, std::int32_t v2) {
    if (a != 0 || !RollMotor) return;
    copyAxisValues(false, false, true);
    RollMotor->Home(0, v1, v2);
    axes[0].errorWord = 0;
    axes[0].done.Reset();
    if (ElMotor) ElMotor->Set("HomePosition", nullptr, 100);
}

// The roll axis completes when the roll motor does, and fails with its error.
void MovingRoll::mirrorRollMotor() {
    QVFaxis& u = axes[0];
    const QVFaxis& r = RollMotor->axes[0];
    u.refDone = r.refDone;
    u.homeSwitch = r.homeSwitch;
    u.actualPosition = r.actualPosition;
    u.actualSpeed = r.actualSpeed;
    u.fault = r.fault;
    for (int i = 0; i < 4; ++i) requests[0][i] = RollMotor->requests[0][i];
    if (r.done.IsSet() && !u.done.IsSet()) {
        // Written before the completion is set, so that whoever waits for the completion finds the
        // error already there.
        if (r.errorWord && !u.errorWord) u.errorWord = r.errorWord;
        u.done.Set();
    }
}

// A non-zero errorCode_ holds back the checks in supervise, so a lasting condition is not reported
// every cycle. When two conditions expire in the same pass both are reported, and the later one
// stays in errorCode_.
void MovingRoll::raiseFault(std::int32_t subcode) {
    errorCode_ = subcode;
    RaiseDeviceError(500, subcode, 0, 0);
}

void MovingRoll::heaterOff() {
    // Find answers with the shared ParmFallback for an unknown name, and writing to that would
    // change what other failed look-ups read. The setpoint of 0 also makes supervise start its two
    // temperature timers afresh.
    if (QVFparm* p = QVFparm::Find("Status.PressureRollTemperatureSetpoint"); p != &ParmFallback) p->SetValue(0);
    Set("SetPoint", nullptr, 0);
    Set("Run", nullptr, 0);
}

// While no fault is held, each condition must last its own time before it raises one; while one is
// held, only the way back is checked. The readiness of the axis is worked out after that, and the
// selvedge motors are watched on their own at the end.
void MovingRoll::supervise() {
    const bool widenerEl = ParmInt("Options.EnableWidener") == 2;
    if (errorCode_ == 0) {
        if (ssrTimer_.Expired(!SsrReady, kSsrReadyMs)) raiseFault(Fault::SsrFailure);
        if (thermalTimer_.Expired(!SsrThermal, kThermalMs)) raiseFault(Fault::ThermalSwitchOff);
        const int setPoint = ParmInt("Status.PressureRollTemperatureSetpoint");
        // Without a setpoint the timers are started again each cycle, so time spent cold with the
        // heater off does not count and a new setpoint gets the full 5 seconds.
        if (setPoint <= 0) {
            coldTimer_.Start();
            hotTimer_.Start();
        } else {
            // A reading under 5.0 degrees while heat is asked for is taken as a sensor fault, and
            // the heater goes off because its temperature is then unknown.
            if (coldTimer_.Expired(PressureRollTemperature < kColdLimit, kColdMs)) {
                raiseFault(Fault::TemperatureSensorFault);
                heaterOff();
            }
            // The limit is the fixed 70.0 degrees and does not move with the setpoint.
            if (hotTimer_.Expired(PressureRollTemperature > kHotLimit, kHotMs)) {
                log("PressureRoll Temperature=%d, Setpoint=%d", PressureRollTemperature / 10, setPoint);
                raiseFault(Fault::TemperatureOverSetpoint);
                heaterOff();
            }
        }
        if (widenerEl && ElControl) {
            if (elReadyTimer_.Expired(!ElReady, kElReadyMs)) raiseFault(Fault::ElFailure);
            QVFdrv* belt = Plotter().MediaAxisUnit;
            // Tension is judged only while the belt is jogging or a job is printing, and only with
            // the widener switched on.
            const bool working = (belt && belt->IsJogging(Plotter().MediaAxisIndex)) || JobState.load() == printengine::kJobPrinting;
            if (ParmInt("Status.Widener") && working &&
                tensionTimer_.Expired(ElTension > mroll::kTensionLimit, kTensionMs))
                raiseFault(Fault::ElExcessiveTension);
        }
    } else if (SsrThermal && (ElReady || !widenerEl)) {
        // Whatever subcode was held, the thermal switch and, with the E+L widener, its ready input
        // decide the release. The checks above begin again in the next cycle.
        errorCode_ = 0;
    }
    // A held fault takes the readiness away even when the motor itself is ready, and without a
    // motor the axis is not ready at all.
    axes[0].ready = errorCode_ ? 0 : (RollMotor ? RollMotor->axes[0].ready.load() : 0);
    if (ParmInt("Status.WidenerSelvedgesPresent")) {
        if (SelvedgeOpener) {
            // The latch lets the error out once for each time the opener is switched on. This
            // fault leaves errorCode_ alone, so the roll axis stays ready.
            if (selvedgeTimer_.Expired(!SelvedgeThermal && !selvedgeLatch_, kSelvedgeMs)) {
                selvedgeLatch_ = 1;
                RaiseDeviceError(500, Fault::SelvedgeMotorsFailure, 0, 0);
            }
        } else {
            // Switching the opener off arms the check again and gives the next start its full 500
            // ms for the thermal input to come up.
            selvedgeLatch_ = 0;
            selvedgeTimer_.Start();
        }
    }
}
