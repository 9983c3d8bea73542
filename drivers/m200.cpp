/*
 * Runs one speed axis on a frequency inverter, using cyclic input and output images for control
 * and object transfers for setup. InitDevice resets the drive, maps its PDOs onto the byte offsets
 * used here, loads a parameter set when the stored name differs, and then reads the ratings the
 * speed conversions need. In the cycle, PreCycle turns received data into axis state, Process
 * raises emergencies and steps the jog machine, and PostCycle carries out the clear that
 * ResetFault asks for. The jog machine and that clear share the control word and speed reference
 * in out[0].
 */
#include "drivers/m200.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"

using m200::State;

namespace {

// Puts the value together from the low byte up, whatever the byte order of the host: bytes 0x34
// 0x12 give 0x1234.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Packs a PDO mapping entry in the CiA 301 layout: index in the upper 16 bits, then the sub-index,
// then the length in bits. Index 0x200A, sub-index 40 and 16 bits give 0x200A2810.
constexpr std::uint32_t mapEntry(std::uint16_t index, std::uint8_t sub, std::uint8_t bits) {
    return static_cast<std::uint32_t>(index) << 16 | static_cast<std::uint32_t>(sub) << 8 | bits;
}

constexpr std::uint16_t kControlWord = 0x2006;
constexpr std::uint8_t kControlWordSub = 42;
constexpr std::uint16_t kDictionaryName = 0x200B;
constexpr std::uint8_t kDictionaryNameSub = 79;
constexpr std::uint16_t kAnalogOutStart = 16767;

}  // namespace

// The names stand in the order of m200::State, because phase_ holds the state as a plain integer.
// A state added to the enum needs its name at the same position here.
const char* const m200::kStateNames = "IDLE, JOG_START, JOG_WAIT_RESET, JOG_WAIT_RELEASE, JOG_WAIT_END, JOG_END";

// With the default ratings 5000 and 20000, a jog speed of 3000 becomes 3000 * 5000 * 100 / 200000
// = 7500.
std::int16_t m200::SpeedReference(std::int32_t jogSpeed, std::int32_t ratedHz, std::int32_t ratedRpm) {
    if (ratedHz == 0 || ratedRpm == 0) return 0;
    // 64 bits: a jog speed above 4294 at the default ratings would overflow 32.
    std::int64_t ref = std::int64_t{jogSpeed} * ratedHz * 100 / (std::int64_t{ratedRpm} * 10);
    // Clamping before the cast holds an excessive speed at the limit; a bare cast would wrap it to
    // the other sign. At the default ratings 14000 gives 35000, which goes out as 32767.
    if (ref > std::numeric_limits<std::int16_t>::max()) ref = std::numeric_limits<std::int16_t>::max();
    if (ref < std::numeric_limits<std::int16_t>::min()) ref = std::numeric_limits<std::int16_t>::min();
    return static_cast<std::int16_t>(ref);
}

// Inverse of SpeedReference: at the default ratings 7500 gives 3000 again. Both directions
// truncate, so small values can vanish on the round trip: jog speed 1 becomes reference 2, which
// reads back as 0.
std::int32_t m200::ActualSpeed(std::int16_t driveSpeed, std::int32_t ratedHz, std::int32_t ratedRpm) {
    if (ratedHz == 0) return 0;
    return static_cast<std::int32_t>(std::int64_t{driveSpeed} * ratedRpm * 10 / ratedHz / 100);
}

// "cfg/pump.dat" gives "pump", and "a/b/c.dat" gives "b/c" because only the first slash counts.
// The cut to 16 characters comes before the search for the dot, so a dot further back plays no
// part.
std::string m200::DictionaryName(const std::string& path) {
    const std::size_t slash = path.find('/');
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1, kNameSize);
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

M200* M200::Create(const char* nodeName, int unit, const char* address) {
    return DeviceDriver::Create<M200>(nodeName, unit, address);
}

M200::M200(const char* nodeName, int unit, const char* address) : DeviceDriver(nodeName, unit) {
    // Presets the analog output word, so the image holds this value rather than 0 until something
    // else writes it.
    put16(out[1] + 2, kAnalogOutStart);
    CreateBusNode(address, accdev::kNodeHeartbeat, {}, "");
    // The identifiers must agree with kComm in InitDevice, which programs the same four into the
    // drive.
    if (node) {
        node->AddRxPDO(in[0], 0x180, accdev::kRxDirect);
        node->AddTxPDO(out[0], 0x200);
        node->AddRxPDO(in[1], 0x280, accdev::kRxDirect);
        node->AddTxPDO(out[1], 0x300);
    }

    // The row widths have to add up to the PDO layout, so unnamed rows hold the place of unused
    // bits. In the control word the ten names from "enable" on and the two-bit gap put "reset" at
    // bit 13, the position of m200::kReset.
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Status and inputs");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    for (const char* b : {"Drive Healthy", "Active", "Zero", "Below min", "Below set", "At frequency", "Above Set",
                          "Rated Load", "Current limit", "Regenerating", "Braking IGBT", "Brk res Alarm",
                          "Reverse cmd", "Reverse run", "Supply loss"})
        row(1, b);
    row(1, nullptr);
    row(-16, "speed");
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    row(1, nullptr);
    for (const char* p : {"D.IN:1", "D.IN:2", "D.IN:3", "D.IN:4"}) row(1, p);
    row(11, nullptr);
    row(16, "A.IN:1");
    row(16, "A.IN:2");
    row(qvfdrv::kMapTitle, "Cmds and outputs");
    row(qvfdrv::kMapOutputPdo + 0, out[0]);
    for (const char* b : {"enable", "run fwd", "jog fwd", "run rev", "fwd/rev", "run", "not stop", "auto/manual",
                          "anal/preset", "Jog rev"})
        row(1, b);
    row(2, nullptr);
    for (const char* b : {"trip", "reset", "whatchdog"}) row(1, b);
    row(1, nullptr);
    row(-16, "Speed");
    row(qvfdrv::kMapOutputPdo + 1, out[1]);
    row(1, "D.OUT:1");
    row(15, nullptr);
    row(16, "A.OUT:1");
    // The zero row ends the table.
    row(0, nullptr);
    AddIoNames(rows.data());
    AddSdoTable(m200::ParameterTable(), "ccr");

    phase_.SetNames(name, m200::kStateNames);
}

M200::~M200() = default;

std::uint16_t M200::statusword() const { return get16(in[0]); }
std::int16_t M200::driveSpeed() const { return static_cast<std::int16_t>(get16(in[0] + 2)); }
std::uint16_t M200::controlword() const { return get16(out[0]); }
std::int16_t M200::speedReference() const { return static_cast<std::int16_t>(get16(out[0] + 2)); }
void M200::setControlword(std::uint16_t v) { put16(out[0], v); }

// Stores the path only; it takes effect at the next InitDevice. A null text empties it, which
// skips the parameter download there, and a key not handled here still returns 1.
int M200::Set(const char* key, const char* text, int) {
    if (KeyIs(key, "ConfigFile")) configFile_ = text ? text : "";
    return 1;
}

int M200::Get(const char* key, void* out, int) {
    if (KeyIs(key, "ErrorMessage") || KeyIs(key, "WarningMessage")) MessageText(out, "");
    return 0;
}

// Gives the drive a rising and a falling edge on the reset bit (0x2000 is m200::kReset) through
// object writes, not through the cyclic image. It blocks the caller for kResetPulseMs between the
// two.
void M200::pulseReset() {
    WriteValue(kControlWord, kControlWordSub, 2, 0x2000);
    drivers::Sleep(m200::kResetPulseMs);
    WriteValue(kControlWord, kControlWordSub, 2, 0);
}

bool M200::ResetFault() {
    pulseReset();
    clearCommand_ = 1;
    return true;
}

void M200::PostCycle() {
    // The exchange takes the request exactly once. Four bytes cover the control word and the speed
    // reference, while the digital and analog outputs in out[1] keep their values.
    if (clearCommand_.exchange(0)) std::memset(out[0], 0, 4);
}

void M200::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 4 || !variable) return;
    // The point number is used directly as the bit number: bit 0 of this word is an unnamed place
    // in the I/O map, so D.IN:1 sits at bit 1.
    BindInputBit(variable, in[1], point);
}

void M200::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point != 1 || !variable) return;
    BindOutputBit(out[1], variable, 0);
}

void M200::BindAnalogInput(int, int point, ImageVar<std::int16_t>* variable) {
    if (point < 1 || point > 2 || !variable) return;
    // Skips the digital word in the first two bytes: point 1 is read at byte 2, point 2 at byte 4.
    BindInput16(variable,
                reinterpret_cast<const std::uint16_t*>(in[1] + 2 * point));
}

void M200::BindAnalogOutput(int, int point, ImageVar<std::int16_t>* variable) {
    if (point != 1 || !variable) return;
    BindOutput16(reinterpret_cast<std::uint16_t*>(out[1] + 2), variable);
}

// Stays true after the request is withdrawn until the machine is back in IDLE, so a caller also
// sees the run-down as jogging.
bool M200::IsJogging(int a) { return a == 0 && (Requested(0, drivers::Request::Jog) || state() != State::IDLE); }

void M200::PreCycle() {
    // Without a received PDO the image holds no drive data, so the axis values stay as they were.
    if (!node || node->updatedMask == 0) return;
    QVFaxis& ax = axes[0];
    const std::uint16_t sw = statusword();
    ax.actualSpeed = m200::ActualSpeed(driveSpeed(), ratedHz_, ratedRpm_);
    // The drive's healthy bit decides both flags, so in this axis ready and fault are exact
    // opposites.
    ax.ready = sw & m200::kHealthy ? 1 : 0;
    ax.fault = ax.ready ? 0 : 1;
}

void M200::traceStatus() {
    const std::uint16_t sw = statusword();
    // Logs on change only. tracedStatus_ starts at 0xFFFFFFFF, which no 16-bit status word can
    // equal, so the first call logs whatever the status is.
    if (sw == tracedStatus_) return;
    tracedStatus_ = sw;
    static const char* const kSet[15] = {"Healthy ", "Active ", "Zero ", "Below_min ", "Below_set ", "At_frequency ",
                                         "Above_set ", "Rated_load ", "Current_limit", "Regenerating", "Brake_IGBT ",
                                         "Brake_resist_Alarm ", "Reverse_cmd ", "Reverse_run ", "Supply_loss "};
    static const char* const kClear[15] = {"Not_Healthy ", "Not_Active ", "Not_Zero ", "", "", "speed_not_reached ",
                                           "", "", "", "", "", "", "Forward_cmd ", "Forward_run ", ""};
    char text[320];
    std::size_t n = static_cast<std::size_t>(std::snprintf(text, sizeof text, "StatusWord: 0x%X: ", sw));
    // snprintf returns the length it wanted to write, so n can pass the buffer size after a
    // truncation. The loop test on n then stops before sizeof text - n would wrap around.
    for (int b = 0; b < 15 && n < sizeof text; ++b)
        n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, "%s", (sw >> b & 1) ? kSet[b] : kClear[b]));
    Log(4, "%s ", text);
}

void M200::Process() {
    if (const ACC_EMCY e = node ? node->TakeEmergency() : ACC_EMCY{}; e.code != 0)
        RaiseDeviceError(418, e.code, e.reg, 0);
    if (LogLevel() >= 4) traceStatus();
    // The state test keeps the machine stepping after the request has gone; without it a released
    // jog would stop short of JOG_END and its request would not be closed.
    if (Requested(0, drivers::Request::Jog) || state() != State::IDLE) runJog();
}

// The reference and direction of the requested jog: direction 0 runs the drive in reverse.
void M200::applyReference() {
    const QVFaxis& ax = axes[0];
    // runJog calls this on every step while the jog is held, so a changed speed or direction takes
    // effect without a new start.
    put16(out[0] + 2, static_cast<std::uint16_t>(m200::SpeedReference(ax.jog[0], ratedHz_, ratedRpm_)));
    std::uint16_t cw = controlword();
    if (ax.jogMode) cw = static_cast<std::uint16_t>(cw & ~m200::kFwdRev);
    else cw |= m200::kFwdRev;
    setControlword(cw);
}

// Makes one transition per call, apart from IDLE, which falls through to JOG_START. The normal
// path is JOG_START, JOG_WAIT_RELEASE, JOG_WAIT_END, JOG_END, IDLE; an unhealthy drive goes from
// JOG_START to JOG_WAIT_RESET and back.
void M200::runJog() {
    const QVFaxis& ax = axes[0];
    const std::uint16_t sw = statusword();
    const bool healthy = (sw & m200::kHealthy) != 0;
    const bool requested = Requested(0, drivers::Request::Jog);
    // Set on every step, so the enable and auto bits come back if PostCycle cleared the control
    // word during a jog. JOG_END leaves them set.
    setControlword(controlword() | m200::kEnable | m200::kAutoManual);
    auto clear = [&](std::uint16_t bits) { setControlword(static_cast<std::uint16_t>(controlword() & ~bits)); };
    switch (state()) {
    case State::IDLE:
        phase_.Set(static_cast<int>(State::JOG_START));
        [[fallthrough]];
    case State::JOG_START:
        if (!healthy) {
            // A request withdrawn while the drive is not healthy ends here rather than pulsing resets for ever.
            if (!requested) {
                phase_.Set(static_cast<int>(State::JOG_END));
                break;
            }
            phase_.Set(static_cast<int>(State::JOG_WAIT_RESET));
            // The reset bit stays up until the next call, where JOG_WAIT_RESET drops it and
            // returns to JOG_START. While the drive stays unhealthy and the request holds, the bit
            // therefore alternates from call to call, giving a fresh edge each time.
            setControlword(controlword() | m200::kReset);
        } else {
            applyReference();
            Log(2, "%s Jog Request Speed=%d", ax.jogMode ? "Positive" : "Negative", speedReference());
            phase_.Set(static_cast<int>(State::JOG_WAIT_RELEASE));
            setControlword(controlword() | m200::kRun);
        }
        break;
    case State::JOG_WAIT_RESET:
        clear(m200::kReset);
        phase_.Set(static_cast<int>(State::JOG_START));
        break;
    case State::JOG_WAIT_RELEASE:
        if (requested) {
            applyReference();
        } else {
            clear(m200::kRun);
            phase_.Set(static_cast<int>(State::JOG_WAIT_END));
            Log(4, "Jog Released");
        }
        // Placed after the release branch so that it wins: a drive that trips in the same step as
        // the release goes straight to JOG_END instead of waiting for standstill.
        if (!healthy) {
            clear(m200::kRun);
            phase_.Set(static_cast<int>(State::JOG_END));
        }
        break;
    case State::JOG_WAIT_END:
        // A drive that trips while it stops ends the jog as it would while running.
        if ((driveSpeed() == 0 && (sw & m200::kZero)) || !healthy) phase_.Set(static_cast<int>(State::JOG_END));
        break;
    case State::JOG_END:
        Log(2, "Jog Execution done");
        // Goes to IDLE before closing the request, so IsJogging turns false only when both are
        // done.
        phase_.Set(static_cast<int>(State::IDLE));
        EndRequest(0, drivers::Request::Jog);
        break;
    }
}

int M200::sendDictionary() {
    // One byte longer than the name and zeroed, so a name that fills all 16 characters is still
    // terminated for the log.
    char stored[m200::kNameSize + 1] = {};
    // The name lies in four consecutive sub-indices from 79 to 82, four characters each.
    for (int i = 0; i < 4; ++i)
        node->ReadSDOWithLayout(kDictionaryName, static_cast<std::uint8_t>(kDictionaryNameSub + i), 4, stored + 4 * i,
                                "4");
    const std::string wanted = m200::DictionaryName(configFile_);
    if (std::strncmp(wanted.c_str(), stored, m200::kNameSize) == 0) return qvfdrv::InitOk;
    Log(1, "Unidrive M200 send dict (%s!=%s)", wanted.c_str(), stored);
    int changed = 0;
    const int result = LoadSdoConfig(configFile_.c_str(), true, &changed);
    // A failed load returns before the name is written, so the drive is not marked as holding a
    // set it did not fully receive.
    if (result != 0) return result;
    char name16[m200::kNameSize] = {};
    // Shorter names are padded with zeros, which overwrites the remains of a longer name stored
    // earlier.
    std::memcpy(name16, wanted.data(), wanted.size() < sizeof name16 ? wanted.size() : sizeof name16);
    for (int i = 0; i < 4; ++i)
        node->SendSDOWithLayout(kDictionaryName, static_cast<std::uint8_t>(kDictionaryNameSub + i), 4, name16 + 4 * i,
                                "4");
    // The drive may miss transfers while it stores; what it latches then is cleared, but an error latched
    // before the save is the start's own and stays.
    const bool latchedBefore = FieldBus::GetError().code != 0;
    node->SendSDO(0x1010, 1, 4, "save");
    // The wait comes before ClearError so that errors latched while the drive stores are already
    // there to be cleared.
    drivers::Sleep(m200::kSaveWaitMs);
    if (!latchedBefore) FieldBus::ClearError();
    return qvfdrv::InitOk;
}

int M200::InitDevice() {
    if (!node) return qvfdrv::InitFailed;
    std::uint8_t current[6] = {};
    // The length the drive answers with becomes the length of the write, so the little-endian 1
    // fits the object's own width. A length of 0 skips the write.
    if (const std::uint32_t length = node->ReadSDO(0x2101, 14, sizeof current, current, true); length != 0) {
        const std::uint8_t one[6] = {1};
        node->SendSDO(0x2101, 14, static_cast<std::uint8_t>(length), one);
    }
    // The loop is not running yet: the command is cleared here.
    pulseReset();
    // Only out[0] is cleared; the analog start value from the constructor stays in out[1].
    std::memset(out[0], 0, 4);

    static const ACC_SDO_ROW kParameters[] = {
        {0x2008, 22, 2, nullptr, 0, nullptr},
        {0x2831, 3, 4, nullptr, 6042, nullptr},
        {0x2831, 2, 4, nullptr, 2, nullptr},
        {0, 0, 0, nullptr, 0, nullptr},
    };
    node->SendSDOTable(kParameters);
    // The order of the entries fixes the byte offsets used elsewhere: status at in[0], speed two
    // bytes on; digital inputs at in[1], analog inputs at bytes 2 and 4. The second image pair
    // uses PDO number 3, here and in kComm.
    static const ACC_PDO_MAP kMaps[] = {
        {2, 1, {mapEntry(0x200A, 40, 16), mapEntry(0x2002, 1, 16)}},
        {1, 1, {mapEntry(0x2006, 42, 16), mapEntry(0x2001, 21, 16)}},
        {2, 3, {mapEntry(0x2008, 20, 16), mapEntry(0x2007, 1, 16), mapEntry(0x2007, 2, 16)}},
        {1, 3, {mapEntry(0x2012, 31, 16), mapEntry(0x2012, 11, 16)}},
        {0, 0, {}},
    };
    static const ACC_PDO_COMM kComm[] = {
        {2, 1, 0x180, 255, -1, 200},
        {1, 1, 0x200, 255, -1, -1},
        {2, 3, 0x280, 255, -1, 200},
        {1, 3, 0x300, 255, -1, -1},
        {0, 0, 0, 0, 0, 0},
    };
    node->ConfigurePDOs(nullptr, kMaps);
    node->ConfigurePDOs(kComm, nullptr);

    char software[17] = {};
    node->ReadSDO(0x100A, 0, 16, software, true);
    // The first eight characters are taken as they are, up to a zero; later ones are added only
    // while they are digits or dots. "ABCD1234.5 x" is shown as "ABCD1234.5".
    std::string shown(software, strnlen(software, 8));
    for (std::size_t i = 8; i < 16 && ((software[i] >= '0' && software[i] <= '9') || software[i] == '.'); ++i)
        shown += software[i];
    std::snprintf(version, sizeof version, "M200 %s", shown.c_str());

    // Runs before the ratings are read, so a parameter set that changes them is already in the
    // drive when the conversions pick them up.
    if (!configFile_.empty()) {
        const int result = sendDictionary();
        if (result != qvfdrv::InitOk) return result;
    }

    // The speed conversions divide by both ratings: a drive that reports 0 cannot run as an axis.
    std::int32_t value = 0;
    // A failed read is not an error: the rating keeps its earlier value, at first the default.
    // Only a value that was read and is not positive stops the start.
    if (ReadValue(0x2005, 6, 4, value)) {
        if (value <= 0) {
            Log(1, "Rated frequency %d refused", value);
            return qvfdrv::InitInvalidConfig;
        }
        ratedHz_ = value;
    }
    Log(3, "Max Hz=%d", ratedHz_);
    if (ReadValue(0x2005, 8, 4, value)) {
        if (value <= 0) {
            Log(1, "Rated speed %d refused", value);
            return qvfdrv::InitInvalidConfig;
        }
        ratedRpm_ = value;
    }
    Log(3, "Max rpm=%d", ratedRpm_);
    return qvfdrv::InitOk;
}
