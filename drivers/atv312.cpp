/*
 * Runs an ATV312 motor drive on a CANopen bus. The constructor attaches the PDO buffers and names
 * their bits, and InitDevice resets faults, sets up the PDOs and loads an optional configuration.
 * In cyclic work, PreCycle copies the drive's status into the axis, and Process serves a fault
 * reset first, then terminal control, then jogging. These parts meet in in[1] and out[1], whose
 * byte layout is fixed by the mapping in InitDevice. Set and ResetFault leave the output image
 * alone and store requests that Process picks up.
 */
#include "drivers/atv312.h"

#include <cstdio>
#include <vector>

#include "automation/acc_dev.h"

using atv312::State;

namespace {

// CANopen sends the low byte first; building words from bytes gives the same result on a host of
// either byte order.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Packs a PDO mapping entry as CANopen defines it: index, sub-index, length in bits. 0x6041, 0, 16
// gives 0x60410010.
constexpr std::uint32_t mapEntry(std::uint16_t index, std::uint8_t sub, std::uint8_t bits) {
    return static_cast<std::uint32_t>(index) << 16 | static_cast<std::uint32_t>(sub) << 8 | bits;
}

// setPhase passes the State value as a number, so the order of these names must follow the
// enumeration.
constexpr const char* kStateNames = "IDLE, POWER, WAIT EXEC, WAIT RELEASE, WAIT END, END";
constexpr std::int32_t kMonitorRx6 = qvfdrv::kMapInputPdo + 5;
constexpr std::int32_t kMonitorTx6 = qvfdrv::kMapOutputPdo + 5;

}  // namespace

ATV312* ATV312::Create(const char* nodeName, int unit, const char* address) {
    return DeviceDriver::Create<ATV312>(nodeName, unit, address);
}

ATV312::ATV312(const char* nodeName, int unit, const char* address) : DeviceDriver(nodeName, unit) {
    CreateBusNode(address, accdev::kNodeGuarded | accdev::kNodeWaitBootUp, {}, "");
    // node can be null after a failed creation; InitDevice then reports the failure.
    if (node) {
        node->AddRxPDO(in[0], 0x180, accdev::kRxDirect);
        node->AddTxPDO(out[0], 0x200);
        // This second pair carries the words that the accessors, the bindings and the monitor rows
        // use; InitDevice configures the drive's side of it.
        node->AddRxPDO(in[1], 0x280, accdev::kRxDirect);
        node->AddTxPDO(out[1], 0x300);
    }

    std::vector<IO_MAP_ROW> rows;
    // The first value is the width in bits, negative for a signed number, and a null text skips
    // that many bits. Each of the two lists adds up to 64 bits, the 8 bytes of a PDO, so a changed
    // width shifts the names after it.
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Status and inputs");
    row(kMonitorRx6, in[1]);
    for (const char* b : {"Ready", "On", "Enable", "Fault", "Vset", "QuickStop", "Disabled", "Warning"}) row(1, b);
    row(1, nullptr);
    for (const char* b : {"Remote", "Ref. Speed", "LFRD"}) row(1, b);
    row(2, nullptr);
    row(1, "Stop key");
    row(1, "Reverse");
    for (const char* p : {"D.IN:1", "D.IN:2", "D.IN:3", "D.IN:4", "D.IN:5", "D.IN:6"}) row(1, p);
    row(10, nullptr);
    row(-16, "Actual speed");
    row(16, "A.IN:1");
    row(qvfdrv::kMapTitle, "Cmds and outputs");
    row(kMonitorTx6, out[1]);
    for (const char* b : {"On", "Power", "QuickStop", "Enable"}) row(1, b);
    row(3, nullptr);
    row(1, "Reset faults");
    row(3, nullptr);
    for (const char* b : {"Reverse", "Stop", "Inj. stop", "Fast stop"}) row(1, b);
    row(1, nullptr);
    row(-16, "Speed");
    // Skips the low byte of the relay word; the three relays are the lowest bits of its high byte,
    // as in BindDigitalOutput.
    row(8, nullptr);
    for (const char* p : {"Relay:1", "Relay:2", "Relay:3"}) row(1, p);
    row(5, nullptr);
    row(16, "A.OUT:1");
    // The list is passed without a length, so this zero row has to end it.
    row(0, nullptr);
    AddIoNames(rows.data());
    AddSdoTable(atv312::ParameterTable(), "ccr");

    char owner[qvfdrv::kNameSize + 8];
    std::snprintf(owner, sizeof owner, "%s::Jog", name);
    phase_.SetNames(owner, kStateNames);
    RegisterError(500, "$u|<Driver error>", 0);
}

ATV312::~ATV312() = default;

// The input image holds the status word in bytes 0-1, digital inputs in 2-3, speed in 4-5 and the
// analog input in 6-7. The output image has control word, speed, relays and analog output in the
// same places.
std::uint16_t ATV312::statusword() const { return get16(in[1]); }
std::int16_t ATV312::actualSpeed() const { return static_cast<std::int16_t>(get16(in[1] + 4)); }
std::uint16_t ATV312::controlword() const { return get16(out[1]); }
std::int16_t ATV312::speed() const { return static_cast<std::int16_t>(get16(out[1] + 2)); }
void ATV312::setControlword(std::uint16_t v) { put16(out[1], v); }
// The speed word is signed with 16 bits, so values from -32768 to 32767 arrive unchanged.
void ATV312::setSpeed(std::int32_t v) { put16(out[1] + 2, static_cast<std::uint16_t>(static_cast<std::int16_t>(v))); }

int ATV312::Set(const char* key, const char* text, int value) {
    if (KeyIs(key, "ConfigFile")) {
        // The name is just stored here; InitDevice loads the file. A null text clears it, so no
        // configuration is loaded.
        configFile_ = text ? text : "";
    } else if (KeyIs(key, "Terminal Control")) {
        // The cycle takes it over, with the speed: the output image is the cycle's alone.
        terminal_ = value != 0;
    }
    // Unknown keys are accepted without effect and also give 1.
    return 1;
}

bool ATV312::ResetFault() {
    // Returning true means that the reset was requested, not that it is done; Process carries it
    // out over several cycles.
    resetRequest_ = true;
    return true;
}

// The start-up form of the reset, which writes straight to the drive's object and sleeps between
// steps. The drive reacts to the reset bit rising, so a zero goes before it and another after it.
// The cycle uses runReset, which does not sleep.
void ATV312::resetBlocking() {
    WriteValue(0x6040, 0, 2, 0);
    drivers::Sleep(atv312::kResetStepMs);
    WriteValue(0x6040, 0, 2, atv312::kResetFaults);
    drivers::Sleep(atv312::kResetStepMs);
    WriteValue(0x6040, 0, 2, 0);
}

void ATV312::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 6 || !variable) return;
    // Point 3 is bit 2 of byte 2. Points outside 1 to 6 are ignored without a message.
    BindInputBit(variable, in[1] + 2 + (point - 1) / 8, (point - 1) % 8);
}

void ATV312::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 3 || !variable) return;
    // Byte 5 is the high byte of the relay word: point 1 is its bit 0, which is bit 8 of the word.
    BindOutputBit(out[1] + 5, variable, point - 1);
}

void ATV312::BindAnalogInput(int, int point, ImageVar<std::int16_t>* variable) {
    if (point != 1 || !variable) return;
    BindInput16(variable, reinterpret_cast<const std::uint16_t*>(in[1] + 6));
}

void ATV312::BindAnalogOutput(int, int point, ImageVar<std::int16_t>* variable) {
    if (point != 1 || !variable) return;
    BindOutput16(reinterpret_cast<std::uint16_t*>(out[1] + 6), variable);
}

void ATV312::PreCycle() {
    // While nothing is marked as updated, the axis keeps its previous values instead of taking
    // them from an image without new data.
    if (!node || node->updatedMask == 0) return;
    QVFaxis& ax = axes[0];
    const std::uint16_t sw = statusword();
    ax.actualSpeed = actualSpeed();
    ax.ready = sw & atv312::kReady ? 1 : 0;
    ax.fault = sw & atv312::kFault ? 1 : 0;
}

void ATV312::traceStatus() {
    const std::uint16_t sw = statusword();
    // Logs changes only; without this test a steady status would fill the log in each cycle.
    if (sw == tracedStatus_) return;
    tracedStatus_ = sw;
    // Bit b of the status word picks entry b of this table when set and of kClear when clear. Bit
    // 5 is named when clear, because quick stop is signalled by a 0.
    static const char* const kSet[16] = {"READY ", "ON ",  "ENABLE ", "FAULT ", "VSET ", "",      "DISABLED ", "ALARM ",
                                         "BIT8",   "",     "REF ",    "LFRD ",  "BIT12", "BIT13", "STOP ",     "REV"};
    static const char* const kClear[16] = {"", "", "", "", "", "QSTOP ", "", "", "", "FLO ", "", "", "", "", "", "FWD"};
    char text[200];
    std::size_t n = static_cast<std::size_t>(std::snprintf(text, sizeof text, "etad: 0x%X: ", sw));
    // snprintf returns the length it would have needed, so n can pass the end of the buffer; the
    // test on n stops the loop before the remaining size would wrap around.
    for (int b = 0; b < 16 && n < sizeof text; ++b)
        n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, "%s", (sw >> b & 1) ? kSet[b] : kClear[b]));
    Log(4, "%s ", text);
}

void ATV312::Process() {
    // An emergency is taken before the rest, so a jog that fails on a fault in this same cycle
    // already reports its code.
    if (const ACC_EMCY e = node ? node->TakeEmergency() : ACC_EMCY{}; e.code != 0) {
        lastEmergency_ = e.code;
        RaiseDeviceError(418, e.code, e.reg, 0);
    }
    // exchange clears the request even while a reset is running, so a second request made
    // meanwhile merges into the running one.
    if (resetRequest_.exchange(false) && resetStep_ == 0) {
        resetStep_ = 1;
        resetTimer_.Start(true);
        setControlword(0);
    }
    if (resetStep_ != 0) {
        // The reset owns the control word until its last step; a jog waits for it.
        runReset();
    } else if (terminal_) {
        // The speed is taken from the jog value once, on entering terminal control; later cycles
        // leave it alone until terminal_ has been off.
        if (!terminalApplied_) setSpeed(axes[0].jog[0]);
        terminalApplied_ = true;
        setControlword(controlword() | atv312::kTerminal);
    } else {
        terminalApplied_ = false;
        // Cleared before runJog, which may then write a complete control word of its own.
        setControlword(static_cast<std::uint16_t>(controlword() & ~atv312::kTerminal));
        // A start in progress counts as a running jog, so a request withdrawn before the drive ran still ends.
        if (Requested(0, drivers::Request::Jog) || state() != State::IDLE || jogTimer_.IsStarted()) runJog();
    }
    if (LogLevel() >= 4) traceStatus();
}

// Continues the sequence that Process began with a zero control word: after one step time the
// reset bit is set, after another it is cleared. Being called once per cycle, it returns at once
// while the step time is running.
void ATV312::runReset() {
    if (resetTimer_.ElapsedMs() < atv312::kResetStepMs) return;
    resetTimer_.Start(true);
    if (resetStep_ == 1) {
        setControlword(atv312::kResetFaults);
        resetStep_ = 2;
    } else {
        setControlword(0);
        resetStep_ = 0;
        Log(2, "Fault reset done");
    }
}

// Without restartTimer the timer stays as it is, so a limit can span several cycles or phases.
void ATV312::setPhase(State s, bool restartTimer) {
    phase_.Set(static_cast<int>(s));
    if (restartTimer) jogTimer_.Start(true);
}

void ATV312::endJog(const char* why) {
    if (why) Log(2, "%s", why);
    // The timer must stop here: Process takes a started timer as a jog in progress and would keep
    // calling runJog.
    jogTimer_.Start(false);
    setPhase(State::IDLE);
    EndRequest(0, drivers::Request::Jog);
    setControlword(atv312::kSwitchOn);
}

// Ends a jog with speed 0 and an error. Code 500 reports a device error with the last emergency
// code kept by Process; other codes become axis errors. The error is raised before the request
// ends, so the end is not seen without its cause.
void ATV312::failJog(std::int32_t code, const char* why) {
    Log(1, "%s", why);
    setSpeed(0);
    if (code == 500) RaiseDeviceError(500, lastEmergency_, 0, 0);
    else RaiseAxisError(0, code, 0, 0, 0);
    jogTimer_.Start(false);
    setPhase(State::IDLE);
    EndRequest(0, drivers::Request::Jog);
    setControlword(atv312::kSwitchOn);
}

void ATV312::runJog() {
    const QVFaxis& ax = axes[0];
    const std::uint16_t s = statusword();
    const bool requested = Requested(0, drivers::Request::Jog);
    const std::int32_t jogSpeed = ax.jog[0];
    // jogMode gives the direction: with jog[0] at 300 the speed is 300 when it is set and -300
    // when it is 0.
    const std::int32_t speed = ax.jogMode ? jogSpeed : -jogSpeed;
    // A faulted drive ends the jog at once: its waiters learn of the fault instead of waiting in a phase.
    if ((s & atv312::kFault) && (requested || state() != State::IDLE)) {
        failJog(500, "Jog ended by a drive fault");
        return;
    }
    switch (state()) {
    case State::IDLE:
        // Reached through the running start timer after the request was taken back; the drive has
        // not been enabled for this jog, so ending it is enough.
        if (!requested) {
            endJog("Jog withdrawn before it started");
            break;
        }
        // Started once per attempt, so the limit below covers the complete start and not a single
        // step.
        if (!jogTimer_.IsStarted()) jogTimer_.Start(true);
        // Leads the drive up one step at a time, following its status: disabled gets shutdown,
        // ready gets switch on, ready and on gets enable operation. The test for both bits must
        // precede the one for ready alone, which would match as well.
        if (s & atv312::kDisabled) {
            setControlword(atv312::kShutdown);
        } else if ((s & (atv312::kReady | atv312::kOn)) == (atv312::kReady | atv312::kOn)) {
            setSpeed(speed);
            Log(2, "%s Jog Request Speed=%d", ax.jogMode ? "Positive" : "Negative", speed);
            setControlword(atv312::kEnableOperation);
            setPhase(State::POWER);
            setPhase(State::WAIT_RELEASE);
            // A running jog has no time limit; it lasts as long as it is requested.
            jogTimer_.Start(false);
            break;
        } else if (s & atv312::kReady) {
            setControlword(atv312::kSwitchOn);
        }
        if (jogTimer_.ElapsedMs() >= atv312::kJogStartLimitMs) failJog(501, "Jog Execution Begin Timeout!");
        break;
    case State::POWER:
        if (s & (atv312::kReady | atv312::kOn)) {
            setControlword(atv312::kEnableOperation);
            setPhase(State::WAIT_EXEC);
            Log(3, "Jog Driver Power");
        } else if (jogTimer_.ElapsedMs() >= atv312::kJogStartLimitMs) {
            failJog(501, "Jog Execution Begin Timeout!");
        }
        break;
    case State::WAIT_EXEC:
        setPhase(State::WAIT_RELEASE);
        break;
    case State::WAIT_RELEASE:
        if (requested) {
            // Written in each cycle, so a new jog speed or direction takes effect while the drive
            // runs.
            setSpeed(speed);
        } else {
            setSpeed(0);
            // Restarted so that the stop limit counts from the release.
            setPhase(State::WAIT_END, true);
            Log(4, "Jog Released");
        }
        break;
    case State::WAIT_END:
        // A request renewed while the motor slows down resumes the jog without another start
        // sequence.
        if (requested) {
            setSpeed(speed);
            setPhase(State::WAIT_RELEASE);
        } else if (actualSpeed() == 0) {
            // Success requires the drive itself to report speed 0; the next call then ends the
            // request from END.
            setPhase(State::END);
        } else if (jogTimer_.ElapsedMs() >= atv312::kJogStopLimitMs) {
            failJog(504, "Jog End Timeout!");
        }
        break;
    case State::END:
        endJog("Jog Execution done");
        break;
    }
}

int ATV312::InitDevice() {
    if (!node) return qvfdrv::InitFailed;
    resetBlocking();
    const ACC_PDO_COMM comm[] = {
        {2, 1, 0x180, -1, 0, 10000},
        {2, 6, 0x280, 255, 0, 60000},
        {1, 6, 0x300, 255, -1, -1},
        {0, 0, 0, 0, 0, 0},
    };
    // The order here fixes the byte offsets used elsewhere: four entries of 16 bits fill the 8
    // bytes of a PDO. A change must be repeated in the accessors, the Bind methods and the
    // constructor's rows. Both tables end with a zero row.
    const ACC_PDO_MAP map[] = {
        {2, 6, {mapEntry(0x6041, 0, 16), mapEntry(0x2016, 41, 16), mapEntry(0x6044, 0, 16), mapEntry(0x2016, 43, 16)}},
        {1, 6, {mapEntry(0x6040, 0, 16), mapEntry(0x6042, 0, 16), mapEntry(0x2016, 41, 16), mapEntry(0x2016, 62, 16)}},
        {0, 0, {}},
    };
    node->ConfigurePDOs(comm, map);

    if (!configFile_.empty()) {
        int changed = 0;
        // A failed load ends the initialisation with its own result code. The write below follows
        // only if the load reports a change.
        const int result = LoadSdoConfig(configFile_.c_str(), true, &changed);
        if (result != 0) return result;
        if (changed) WriteValue(0x2037, 5, 2, 2);
    }

    std::int32_t word = 0;
    if (ReadValue(0x2003, 3, 2, word)) {
        const auto w = static_cast<std::uint16_t>(word);
        // The four hexadecimal digits of the word are shown one by one: 0x1234 gives "ATV312 V1.2
        // IE34".
        std::snprintf(version, sizeof version, "ATV312 V%d.%d IE%d%d", w >> 12, w >> 8 & 0xF, w >> 4 & 0xF, w & 0xF);
    } else {
        // Without the version word the drive is named only by its kind.
        std::snprintf(version, sizeof version, "ATV312");
    }
    // Clears a speed left in the output image from before this initialisation.
    setSpeed(0);
    return qvfdrv::InitOk;
}
