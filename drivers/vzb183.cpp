/*
 * Drives a one-axis carriage board over CAN. The constructor describes the process image,
 * InitDevice settles the ready bit and the configuration word, and the cycle then has two halves:
 * PreCycle copies received bytes into axes[0] and env_, and Process turns the state of the axis
 * into command bits. Homing is a step machine of this board's own, making at most one state change
 * per runHome call; jog and move states are numbered here but not stepped here. readyMask_ ties
 * the parts together: until InitDevice has chosen it by firmware version, PreCycle and the warning
 * text test the default bit.
 */
#include "drivers/vzb183.h"

#include <vector>

#include "automation/acc_dev.h"

using drivers::Request;
using vzb183::State;
using namespace vzb;

namespace {
constexpr std::uint8_t kBoardCode = 6;
constexpr int kFirstReadyBitVersion = 104;
constexpr int kExemptVersion = 9999;

// The table is handed to the initialisation as a bare pointer without a length, so the all-zero
// row has to stay last.
constexpr ACC_SDO_ROW kDefaults[] = {
    {kAxisObject, 4, 2, nullptr, 1, nullptr},
    {kAxisObject, 5, 2, nullptr, 1250, nullptr},
    {kAxisObject, 11, 4, nullptr, 100, nullptr},
    {kAxisObject, 28, 1, nullptr, 55, nullptr},
    {0, 0, 0, nullptr, 0, nullptr},
};

// The first two values are the positions of JOG_INIT (10) and MOVE_INIT (17) in State. Taken from
// the enum, they follow by themselves when a home state is added before them.
constexpr VzbAxisBoard::Layout kLayout{static_cast<int>(State::JOG_INIT), static_cast<int>(State::MOVE_INIT),
                                       true, false, true, false, "STO"};

// Names of the axis inputs this board binds from its own input bits (bits 16-19 of input PDO 2).
constexpr const char* kRawAxisInputs[] = {"Aux In", "Home", "Limit H", "Limit L"};
}  // namespace

// Names go by position and must keep the order of State: HOME_EXECUTE is value 6 there and the
// seventh name here. A state added to one has to be added to the other at the same place.
const char* const vzb183::kStateNames =
    "IDLE, HOME_INIT, HOME_SET_PARMS, HOME_SEARCH_START, HOME_SEARCH_WAIT, HOME_SEARCH_END, HOME_EXECUTE, "
    "HOME_WAIT_EXEC, HOME_WAIT_END, HOME_END, JOG_INIT, JOG_START, JOG_WAIT_ENABLE, JOG_WAIT_EXEC, "
    "JOG_WAIT_RELEASE, JOG_WAIT_END, JOG_END, MOVE_INIT, MOVE_WAIT_POWER, MOVE_START, MOVE_WAIT, MOVE_END";

VZB183* VZB183::Create(const char* name, int unit, const char* address) {
    return DeviceDriver::Create<VZB183>(name, unit, address);
}

VZB183::VZB183(const char* name, int unit, const char* address) : VzbAxisBoard(name, unit, kLayout) {
    createBoardNode(address, kBoardCode, "VZB183");

    static const char* const levels[] = {"Min Level 1", "Max Level 1", "Min Level 2", "Max Level 2", "Min Level 3",
                                         "Max Level 3", "Min Level 4", "Max Level 4", "Min Level 5", "Max Level 5",
                                         "Min Level 6", "Max Level 6", "Min Level 7", "Max Level 7", "Min Level 8",
                                         "Max Level 8"};
    static const char* const valves[] = {"Vi 1", "Vi 2", "Vi 3", "Vi 4", "Vr 1", "Vr 2", "Vr 3", "Vr 4",
                                         "Vi 5", "Vi 6", "Vi 7", "Vi 8", "Vr 5", "Vr 6", "Vr 7", "Vr 8"};
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    addStatusWordRows(rows, 32);
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    // A row without a name only takes up its bits, which keeps the later names in place. After
    // these 16 bits "Aux In" is bit 16 and "Ready" bit 21; one more unnamed bit puts
    // "Mot.Pwr.Supply" at 23, and eight more put "Temperature" at 32, the byte in[1][4] that
    // PreCycle reads.
    row(16, nullptr);
    for (const char* b : {"Aux In", "Home", "Limit H", "Limit L", "Dout Failure", "Ready"}) row(1, b);
    row(1, nullptr);
    row(1, "Mot.Pwr.Supply");
    row(8, nullptr);
    row(8, "Temperature");
    row(8, "Humidity");
    row(16, "PTC");
    row(qvfdrv::kMapTitle, "Level sensors");
    // The same PDO is mapped a second time from bit 0, to name the 16 level bits that the first
    // pass left unnamed.
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    for (const char* b : levels) row(1, b);
    addCommandWordRows(rows, "Cmds and parms", {"Encoder req"}, 32);
    row(qvfdrv::kMapTitle, "Valves");
    row(qvfdrv::kMapOutputPdo + 1, out[1]);
    for (const char* b : valves) row(1, b);
    row(0, nullptr);
    AddIoNames(rows.data());

    AddSdoTable(AxisParameters(true), "ccr");
    phase_.SetNames(name, vzb183::kStateNames);
    registerBoardErrors();
}

VZB183::~VZB183() = default;

// This form carries a single number. For "AI Threshold" it has to travel as v2, because SetValues
// takes the threshold from there; for the other keys it is v1.
int VZB183::Set(const char* key, const char* text, int value) {
    if (KeyIs(key, "AI Threshold")) return SetValues(key, text, 0, value);
    return SetValues(key, text, value, 0);
}

// Values are only kept here and take effect in InitDevice, so a threshold or configuration file
// set later waits for the next initialisation. An unknown key is ignored and still answers 1.
int VZB183::SetValues(const char* key, const char* text, std::int32_t v1, std::int32_t v2) {
    if (KeyIs(key, "ConfigFile")) configFile_ = text ? text : "";
    else if (KeyIs(key, "PowerTimeout")) powerTimeout_ = v1;  // kept; the board has no use for it
    else if (KeyIs(key, "AI Threshold")) aiThreshold_ = v2;   // the channel (v1) does not matter
    return 1;
}

// The answer is 0 for all keys; results go out through the pointer. The address keys hand out the
// live buffers themselves, so the caller sees later cycles without asking again. The parameter
// hides the member of the same name, hence this->out.
int VZB183::Get(const char* key, void* out, int) {
    if (KeyIs(key, "ErrorMessage")) {
        MessageText(out, "");
    } else if (KeyIs(key, "WarningMessage")) {
        // Missing driver power is tested first, so it hides "Motor disabled" when both hold.
        if (status(kEmergency)) MessageText(out, "Driver power missing");
        else if (!(upperInputs() & readyMask_)) MessageText(out, "Motor disabled");
        else MessageText(out, "");
    } else if (out && KeyIs(key, "D.OUT PDO Address")) {
        *static_cast<void**>(out) = this->out[1];
    } else if (out && KeyIs(key, "D.IN PDO Address")) {
        *static_cast<void**>(out) = in[1];
    } else if (out && KeyIs(key, "ENV Status Address")) {
        *static_cast<void**>(out) = env_;
    }
    return 0;
}

// The four names stand in bit order, so the index is also the bit in the third byte of in[1]:
// "Home" is index 1, bit 17 of the PDO. Other names go to the base class; -1 for a null variable
// is given here only for these four.
int VZB183::BindAxisInput(int axis, const char* signal, ImageVar<std::uint8_t>* variable) {
    for (int i = 0; i < 4; ++i) {
        if (KeyIs(signal, kRawAxisInputs[i])) {
            if (!variable) return -1;
            BindInputBit(variable, &in[1][2], i);
            return 0;
        }
    }
    return QVFdrv::BindAxisInput(axis, signal, variable);
}

void VZB183::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 16 || !variable) return;
    // Point 9 gives byte 1, bit 0, and point 16 byte 1, bit 7. Points outside 1-16 are dropped
    // without notice, as the next byte holds the axis inputs.
    BindInputBit(variable, &in[1][(point - 1) / 8], (point - 1) % 8);
}

void VZB183::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 16 || !variable) return;
    BindOutputBit(&out[1][(point - 1) / 8], variable, (point - 1) % 8);
}

// Binds to env_, not to the PDO: the board sends one byte per value and the binding wants a 16-bit
// source, so PreCycle widens them first.
void VZB183::BindAnalogInput(int, int point, ImageVar<std::int16_t>* variable) {
    if (point < 1 || point > 2 || !variable) return;
    BindInput16(variable, &env_[point - 1]);
}

// Takes one picture of the inputs for the whole cycle. haltInput is the inverse of ready, so an
// axis whose ready bit drops is also flagged as halted by input.
void VZB183::PreCycle() {
    QVFaxis& ax = axes[0];
    env_[0] = in[1][4];
    env_[1] = in[1][5];
    ax.actualPosition = encoder();
    ax.refDone = status(kRefDone);
    ax.emergency = status(kEmergency);
    ax.ready = (upperInputs() & readyMask_) != 0;
    ax.haltInput = !ax.ready;
    ax.homeSwitch = homeSwitch();
    ax.posLimit = (upperInputs() & kInLimitH) != 0;
    ax.negLimit = (upperInputs() & kInLimitL) != 0;
}

void VZB183::Process() {
    QVFaxis& ax = axes[0];
    traceWords(false);
    if (ax.unlockBrake) setBits(kUnlockBrake);
    else clearBits(kUnlockBrake);
    // While RunMachines reports a motion, kRun belongs to that motion: HOME_INIT raises it itself,
    // and following ax.power here could take it away in mid-home.
    if (!RunMachines()) {
        // Limits reach the board only on a referenced axis at rest.
        if (status(kRefDone)) applyLimits();
        if (ax.power) setBits(kRun);
        else clearBits(kRun);
    }
    // The reset command follows the error bit: raised in each cycle that shows an error, dropped
    // in the first one that doesn't.
    if (status(kErrorBit)) setBits(kResetError);
    else clearBits(kResetError);
}

// The common exit of successful, failed and halted homes, so its log line appears for all three.
// It leaves kRun alone; Process sets that bit from ax.power again once no motion runs.
void VZB183::endHome() {
    Log(2, "Home Execution Done");
    clearBits(kHome | kJogBits);
    finish(Request::Home);
}

void VZB183::failHome(const char* text, std::int32_t code, std::int32_t subcode) {
    Log(1, "%s", text);
    RaiseDeviceError(code, subcode, 0, 0);
    endHome();
}

void VZB183::runHome() {
    QVFaxis& ax = axes[0];
    const std::int32_t speed1 = ax.home[1];  // the second value of the request
    // State 0 is IDLE, so the first call of a new home starts at HOME_INIT without a cycle of its
    // own for the change.
    const State s = state() == 0 ? State::HOME_INIT : boardState();
    // A halt is acted on once. With halting_ up, the states below wait for the axis to stand
    // instead of giving the stop again.
    if (IsHalted(0) && !halting_ && haltHome(s)) return;
    switch (s) {
    case State::HOME_INIT:
        WriteValue(kAxisObject, 12, 2, static_cast<std::uint32_t>(ax.home[1]));
        WriteValue(kAxisObject, 13, 2, static_cast<std::uint32_t>(ax.home[0]));
        WriteChanged(kAxisObject, 7, 2, ax.homeAcceleration, accSent_);
        WriteChanged(kAxisObject, 8, 2, ax.homeDeceleration, decSent_);
        setBits(kRun);
        setSpeed(speed1, true);
        Log(2, "Home");
        to(State::HOME_SET_PARMS);
        break;
    case State::HOME_SET_PARMS:
        // An axis already on its switch needs no search and goes straight to "Home".
        if (stateMs() >= kHomeParameterMs) to(homeSwitch() ? State::HOME_EXECUTE : State::HOME_SEARCH_START);
        break;
    case State::HOME_SEARCH_START:
        setBits(kStartJog);
        setSpeed(speed1, true);
        to(State::HOME_SEARCH_WAIT);
        break;
    case State::HOME_SEARCH_WAIT:
        if (!status(kExecute) && stateMs() >= kStartLimitMs) {
            if (IsHalted(0)) {
                // Halted before its search began, and the search never did: the axis stands.
                clearBits(kStartJog);
                Log(2, "Home halted before its search");
                endHome();
                break;
            }
            failHome("Home Execution Begin Timeout (search phase)", 502, 0);
            break;
        }
        // The start command is held until "Execute" shows that the board took it, then dropped.
        if (status(kExecute)) clearBits(kStartJog);
        if (homeSwitch()) {
            // Both bits change in one assignment, so the command word never asks for start and
            // stop together.
            setCommand((commandWord() & ~kStartJog) | kStopJog);
            to(State::HOME_SEARCH_END);
        } else if (stateMs() >= axisTimeoutMs()) {
            // Code 505 is shared by the timeouts; subcode 1 means the switch was not found, 2 that
            // the home itself did not end.
            failHome("Home Execution Timeout (Sensor not found)", 505, 1);
        }
        break;
    case State::HOME_SEARCH_END:
        // The board takes "Home" only once its search jog has ended: raised while the jog still runs, it would
        // go unseen and the jog's own end would pass for the home's. The stop gets the time a jog's stop gets.
        if (status(kErrorBit)) {
            Log(1, "Home Execution Error %d", errorCode());
            RaiseDeviceError(500, errorCode(), 0, 0);
            endHome();
        } else if (halting_) {
            // The search's own stop ends the home, halted: "Home" never goes out.
            if (haltedMotionStands(504)) endHome();
        } else if (!status(kExecute)) {
            // The settling time counts from entry into this state, not from the fall of "Execute".
            // A stop that took longer than kSearchSettleMs therefore goes on at once.
            if (stateMs() >= kSearchSettleMs) to(State::HOME_EXECUTE);
        } else if (stateMs() >= kJogStopLimitMs) {
            // Nothing would stop a search that does not end: take the motor's power.
            clearBits(kRun);
            failHome("Home Execution Timeout (search not stopped)", 504, 0);
        }
        break;
    case State::HOME_EXECUTE:
        clearBits(kStopJog);
        setBits(kHome);
        to(State::HOME_WAIT_EXEC);
        break;
    case State::HOME_WAIT_EXEC:
        // The error is tested before "Execute", so a board showing both counts as failed.
        if (status(kErrorBit)) {
            Log(1, "Home Execution Error %d", errorCode());
            RaiseDeviceError(500, errorCode(), 0, 0);
            endHome();
        } else if (status(kExecute)) {
            to(State::HOME_WAIT_END);
        } else if (stateMs() >= kStartLimitMs) {
            failHome("Home Execution Begin Timeout", 502, 0);
        }
        break;
    case State::HOME_WAIT_END:
        if (status(kErrorBit)) {
            Log(1, "Home Execution Error (2) %d", errorCode());
            RaiseDeviceError(500, errorCode(), 0, 0);
            endHome();
        } else if (halting_) {
            // Ended as halted: no reference is taken from it.
            if (haltedMotionStands(505)) endHome();
        } else if (!status(kExecute)) {
            to(State::HOME_END);
        } else if (stateMs() >= axisTimeoutMs()) {
            failHome("Home Execution Timeout", 505, 2);
        }
        break;
    case State::HOME_END:
        // The home is done when the board says its axis is referenced, not when "Execute" falls.
        if (homeEndOver()) endHome();
        break;
    default:
        endHome();
        break;
    }
}

// True means the step is finished and runHome must leave its switch alone; false lets the current
// state run in the same cycle. HOME_END gets false, so a home that far along finishes normally.
bool VZB183::haltHome(State s) {
    switch (s) {
    case State::HOME_INIT:
    case State::HOME_SET_PARMS:
    case State::HOME_SEARCH_START:
    case State::HOME_EXECUTE:
        // Neither the search nor "Home" runs: nothing moves.
        Log(2, "Home halted before its start");
        endHome();
        return true;
    case State::HOME_SEARCH_WAIT:
        // The search is a jog: stopped as a jog is, once the board has started it (else the stop would go unseen).
        if (!status(kExecute)) return false;
        Log(2, "Home halted in its search");
        setCommand((commandWord() & ~kStartJog) | kStopJog);
        to(State::HOME_SEARCH_END);
        awaitStand();
        return true;
    case State::HOME_SEARCH_END:
        // The search stops already: its end ends the home.
        Log(2, "Home halted at its search's end");
        awaitStand();
        return false;
    case State::HOME_WAIT_EXEC:
    case State::HOME_WAIT_END:
        Log(2, "Home halted");
        abortMotion();
        to(State::HOME_WAIT_END);
        return true;
    default:
        return false;
    }
}

int VZB183::InitDevice() {
    VzbInit recipe{"VZ183", "VZB183", false, {kExemptVersion, 0}, kDefaults, nullptr, configFile_.c_str(),
                   kFirstReadyBitVersion};
    int result = RunVzbInit(recipe);
    // A mismatch returns before the mask is chosen. Other failures return after it, so the inputs
    // are still read with the bit of the firmware found.
    if (result == qvfdrv::InitMismatch) return result;
    // Version 103 uses bit 16 of the PDO and 104 bit 21. Version 9999 uses bit 16 although it is
    // above 104, so the exemption needs its own test.
    readyMask_ = firmwareVersion < kFirstReadyBitVersion || firmwareVersion == kExemptVersion ? vzb183::kReadyEarly
                                                                                              : vzb183::kReadyBit;
    if (result != qvfdrv::InitOk) return result;
    if (!configFile_.empty()) {
        // With a configuration file the board's present word is the base, cut to the 16 bits of
        // the object; without one it is kConfigDefault. Option 0 then adds the two lowest bits in
        // either case.
        ReadValue(kAxisObject, 3, 2, configWord_);
        configWord_ &= 0xFFFF;
    } else {
        configWord_ = kConfigDefault;
    }
    if (axes[0].option == 0) configWord_ |= 0x3;
    WriteValue(kAxisObject, 3, 2, static_cast<std::uint32_t>(configWord_));
    configSent_ = configWord_;
    if (aiThreshold_ != 0) WriteValue(0x2011, 16, 2, static_cast<std::uint32_t>(aiThreshold_));

    // Ramps left at 0 by the builder are the board's own.
    ReadValue(kAxisObject, 7, 2, accSent_);
    ReadValue(kAxisObject, 8, 2, decSent_);
    QVFaxis& ax = axes[0];
    for (ImageVar<std::int32_t>* acc : {&ax.jog[1], &ax.move[1], &ax.homeAcceleration})
        if (*acc == 0) *acc = accSent_;
    for (ImageVar<std::int32_t>* dec : {&ax.jog[2], &ax.move[2], &ax.homeDeceleration})
        if (*dec == 0) *dec = decSent_;
    return qvfdrv::InitOk;
}
