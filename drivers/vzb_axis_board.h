#pragma once
// What the VZB stepper-axis boards (VZB196 wiper board, VZB183 carriage board) share: the command and status
// word protocol on PDO 1, the jog and move machines, the software limits, the error-reset handshake and the
// bit dumps. Each board adds its home machine, its inputs, its initialisation and its own states' numbers.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "automation/control/qvfphase.h"
#include "drivers/device_driver.h"
#include "frameworklib/core/control/interval_timer.h"

struct IO_MAP_ROW;
struct SDO_DICT_ROW;

namespace vzb {
// Command word (output PDO 1, bytes 0-1).
constexpr std::uint16_t kRelativePos = 1u << 0;
constexpr std::uint16_t kAbsolutePos = 1u << 1;
constexpr std::uint16_t kStartJog = 1u << 2;
constexpr std::uint16_t kStopJog = 1u << 3;
constexpr std::uint16_t kHome = 1u << 4;
constexpr std::uint16_t kUnlockBrake = 1u << 5;
constexpr std::uint16_t kRun = 1u << 6;
constexpr std::uint16_t kResetError = 1u << 7;
constexpr std::uint16_t kAbort = 1u << 8;
constexpr std::uint16_t kReqEncoder = 1u << 9;
constexpr std::uint16_t kSetEncoder = 1u << 10;
constexpr std::uint16_t kBrakeOverride = 1u << 13;
constexpr std::uint16_t kMoveBits = kRelativePos | kAbsolutePos;
constexpr std::uint16_t kJogBits = kStartJog | kStopJog;
// Speed word: bit 15 is the direction.
constexpr std::uint16_t kReverse = 0x8000;

// Status word (input PDO 1, bytes 0-1).
constexpr std::uint16_t kExecute = 1u << 0;
constexpr std::uint16_t kErrorBit = 1u << 2;
constexpr std::uint16_t kRefDone = 1u << 12;
constexpr std::uint16_t kEmergency = 1u << 13;  // "STO" on the carriage board

// Upper input word (input PDO 2, bits 16-31), numbered from bit 16.
constexpr std::uint16_t kInAux = 1u << 0;
constexpr std::uint16_t kInHome = 1u << 1;
constexpr std::uint16_t kInLimitH = 1u << 2;
constexpr std::uint16_t kInLimitL = 1u << 3;
constexpr std::uint16_t kInReady = 1u << 5;

// Time limits of the machines' waits.
constexpr std::int32_t kJogEnableMs = 5;
constexpr std::int32_t kJogStartLimitMs = 250;
constexpr std::int32_t kJogStopLimitMs = 1000;
constexpr std::int32_t kStartLimitMs = 1600;  // home and move: the board must raise "Execute"
constexpr std::int32_t kHomeParameterMs = 500;
constexpr std::int32_t kSearchSettleMs = 20;  // after the search jog's end, before "Home"
constexpr std::int32_t kRefDoneLimitMs = 100;  // a home's end: "Ref.Done" may come a status later than the end
// A halted motion: the board stands once "Execute" has stayed down this long (a few status messages).
constexpr std::int32_t kHaltSettleMs = 50;
constexpr std::int32_t kDefaultAxisTimeoutMs = 45000;
constexpr std::uint32_t kEncoderSettleMs = 200;

// The motor-axis object and its configuration word.
constexpr std::uint16_t kAxisObject = 0x2071;
constexpr std::uint16_t kConfigDefault = 0x2800;
constexpr std::uint16_t kConfigBrake = 1u << 3;
constexpr std::uint16_t kConfigLimits = 1u << 7;
constexpr std::uint16_t kConfigReverse = 1u << 14;

// Tables shared by both boards (vzb_axis_tables.cpp).
struct BoardError {
    std::int32_t code;
    const char* text;
    std::int32_t flags;
};
int BoardErrorCount();
BoardError BoardErrorAt(int i);
// The parameter table of 0x2071; the carriage board names sub 40 "Spare".
const SDO_DICT_ROW* AxisParameters(bool carriage);
}  // namespace vzb

class VzbAxisBoard : public DeviceDriver {
public:
    // Where a board's jog and move states sit in its state list, and what differs in its machines.
    struct Layout {
        int jogInit;              // index of "JOG_INIT"; the jog states follow in the shared order
        int moveInit;             // index of "MOVE_INIT"; the move states follow in the shared order
        bool writesRamps;         // acceleration and deceleration by SDO at jog and move start
        bool powerTimeoutApplies; // "PowerTimeout" 0 clears the whole command word at an end
        bool jogEndClearsAll;     // a jog end clears the whole command word
        bool roundUp;             // "EncoderRoundUp" and the encoder reset after a move
        const char* emergencyName;  // name of status bit 13 in the bit dump
    };

    // Process images, little-endian as on the bus.
    std::uint8_t in[3][8] = {};
    std::uint8_t out[2][8] = {};

    std::uint16_t statusWord() const { return static_cast<std::uint16_t>(in[0][0] | in[0][1] << 8); }
    std::uint8_t errorCode() const { return in[0][2]; }
    std::uint8_t parmError() const { return in[0][3]; }
    std::int32_t encoder() const;
    std::uint16_t upperInputs() const { return static_cast<std::uint16_t>(in[1][2] | in[1][3] << 8); }
    std::uint16_t commandWord() const { return static_cast<std::uint16_t>(out[0][0] | out[0][1] << 8); }
    std::uint16_t speedWord() const { return static_cast<std::uint16_t>(out[0][2] | out[0][3] << 8); }
    std::int32_t targetWord() const;
    int state() const { return static_cast<int>(phase_); }
    const char* stateName() const;
    std::uint16_t configWord() const { return static_cast<std::uint16_t>(configWord_); }

protected:
    VzbAxisBoard(const char* name, int unit, const Layout& layout);
    ~VzbAxisBoard() override;

    void setCommand(std::uint16_t value);
    void setBits(std::uint16_t bits) { setCommand(commandWord() | bits); }
    void clearBits(std::uint16_t bits) { setCommand(commandWord() & ~bits); }
    void setSpeed(std::int32_t speed, bool reverse);
    void setTarget(std::int32_t value);
    void setState(int s, bool restartTimer = true);
    std::int32_t stateMs() { return static_cast<std::int32_t>(timer_.ElapsedMs()); }
    std::int32_t axisTimeoutMs() const;
    bool status(std::uint16_t bit) const { return (statusWord() & bit) != 0; }
    bool homeSwitch() const { return (upperInputs() & vzb::kInHome) != 0; }

    // Runs the machine of the phase in progress, else the one the requests choose; false when idle.
    bool RunMachines();
    bool runMachine();
    virtual void runHome() = 0;
    void runJog();
    void runMove();
    // Software limits of axis 0 to the board when they changed since last applied.
    void applyLimits();
    // "cmds: ", "status: " and "m_inputs: " lines on change, above log level 3.
    void traceWords(bool withCommands);
    // A motion that ends: phase back to IDLE, request cleared, waiters released.
    void finish(drivers::Request r);
    // A motion halted (QVFdrv::Halt) once the board may move: "Abort op" stops it. The motion then ends, without an
    // error, once the board stands.
    void abortMotion();
    // The halt under way waits for the board's stand from now (the stop the board was given before).
    void awaitStand();
    // One cycle of a halted motion: true once "Execute" has stayed down for the settle time. A board that still
    // executes at the stop's limit loses its motor's power (the code raised), and the motion ends then too.
    bool haltedMotionStands(std::int32_t code);
    // One cycle of a home's last step: over once the board reports its reference ("Ref.Done" may come a status
    // later than the end of "Execute"), at once for a home halted (it takes none), and at the reference's limit
    // with 508 raised.
    bool homeEndOver();
    bool powerOffAtEnd() const { return layout_.powerTimeoutApplies && powerTimeout_ == 0; }
    void registerBoardErrors();

    // The board's bus node with the PDOs both boards use: three inputs (the third on change) and two outputs.
    void createBoardNode(const char* address, std::uint8_t boardCode, const char* deviceType);
    // The I/O map's rows of the status word, error bytes and encoder (input PDO 1), under "Status and inputs";
    // encoderBits is the encoder's width, negative when shown signed.
    void addStatusWordRows(std::vector<IO_MAP_ROW>& rows, std::int32_t encoderBits) const;
    // The rows of the command word, speed and target (output PDO 1) under title: the shared command bits, then
    // the board's own encoder bits; targetBits as encoderBits above.
    void addCommandWordRows(std::vector<IO_MAP_ROW>& rows, const char* title,
                            std::initializer_list<const char*> encoderCommands, std::int32_t targetBits) const;

    Layout layout_;
    QVFphase phase_;
    IntervalTimer timer_;
    std::int32_t powerTimeout_ = 0;
    std::int32_t roundUp_ = 0;
    std::int32_t configWord_ = vzb::kConfigDefault;
    std::int32_t configSent_ = -1;
    std::int32_t accSent_ = 0, decSent_ = 0;
    std::int32_t minSent_ = 0, maxSent_ = 0;
    std::int32_t minSeen_ = 0, maxSeen_ = 0;
    bool limitsEnabled_ = false;
    std::int32_t moveTarget_ = 0;  // target as sent, after a round-up
    bool errorSeen_ = false;
    bool halting_ = false;      // the motion under way was halted and ends once the board stands
    IntervalTimer settleTimer_;  // since "Execute" was last seen up during a halt

private:
    enum class JogStep { INIT, START, WAIT_ENABLE, WAIT_EXEC, WAIT_RELEASE, WAIT_END, END };
    enum class MoveStep { INIT, WAIT_POWER, START, WAIT, END, RESET_ENCODER };
    void jogTo(JogStep s, bool restart = true) { setState(layout_.jogInit + static_cast<int>(s), restart); }
    void moveTo(MoveStep s, bool restart = true) { setState(layout_.moveInit + static_cast<int>(s), restart); }
    void endJog();
    void endMove(bool reached);
    void moveError();
    std::uint16_t tracedCommand_ = 0xFFFF, tracedStatus_ = 0xFFFF, tracedInputs_ = 0xFFFF;
};
