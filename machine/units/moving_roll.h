#pragma once
// The moving pressure roll of models 12 and 13 (the machine's axis S): a unit driver without a bus node of its
// own that creates the roll motor, the roll's control board (lift, sensors, heater) and, with the E+L widener,
// the E+L motor and its tension board; sets up the five function blocks that let the gateway drive the motors
// from the belt's speed at bus rate; and runs, once per cycle, the supervision of heater, sensors and tension,
// the lowering and raising of the roll, and its two modes: pendulum (back and forth between the range's
// margins) and follow (with the belt, a return speed keeping it inside its range).
//
//   auto* roll = new MovingRoll("MovingRoll", 20712);   // the builder of models 12 and 13
//   machine.AddDevice(roll); machine.MovingRollUnit = roll; roll->BindStatus(0, &machine.RollImage.Position);
//
// Axis 0 is the roll axis the command layer and the pages see; its requests go to the roll motor.
#include <atomic>
#include <cstdint>
#include <memory>

#include "automation/control/qvfphase.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/interval_timer.h"

class LXM32;
class VZB224;
class VZB231;
class VZB_FB_DELTA;
class VZB_FB_PID;
class VZB_FB_SELECTOR;

namespace mroll {
// The motion states of the roll ("M.Roll Mode") and the lowering sequence ("M.Roll UpDown").
enum class Mode : std::uint8_t {
    STOPPED, ENTER_PENDULUM_MODE, PENDULUM_MODE, EXIT_PENDULUM_MODE, ENTER_FOLLOW_MODE, FM_MOVE_TO_START,
    FM_WAIT_MOVE_TO_START, FM_BEGIN, FOLLOW_MODE, FM_LIMIT_REACHED_MIN, FM_LIMIT_REACHED_MAX, FM_EXITING_LIMITS,
    FM_SOFT_STOP,
};
enum class UpDown : std::uint8_t { IDLE, MOVE_DOWN, WAIT_DOWN, DOWN_DELAY, DOWN, DOWN_TIMEOUT, MOVE_UP, WAIT_UP, MOVE_TO_START };

// Subcodes of the unit's error 500.
enum Fault : std::int32_t {
    SsrFailure = 1, ThermalSwitchOff = 2, MovingDownTimeout = 3, MovingUpTimeout = 4, SelvedgeMotorsFailure = 5,
    ElFailure = 6, TimeoutGoingToMin = 7, TimeoutSoftStopping = 8, DownSensorNotActive = 9, ElExcessiveTension = 10,
    TemperatureSensorFault = 11, TemperatureOverSetpoint = 12,
};
// The text of a subcode as the error registry shows it after the unit's name; null for another number.
const char* FaultText(std::int32_t subcode);

constexpr double kRollTravelPerRev = 13.74687;            // mm per roll-motor revolution
constexpr double kRollCountsPerMm = 145.48766373727256;    // roll encoder counts per mm
constexpr double kElTravelPerRev = 22.56710722828668;      // mm per E+L-motor revolution
constexpr double kInitialReturnSpeed = 600.0;              // r/min
// The roll's limit when it runs back to its start, counted from position 0 whatever the range.
constexpr double kMoveToStartLimitMm = 122.0;
constexpr std::int32_t kMaxReturnSpeed = 3000;
constexpr std::int32_t kTensionLimit = 2625;

// Truncation toward zero as the speeds and scalings use it, saturating: a wild value must not make the
// conversion undefined.
std::int32_t Trunc(double v);

// The return-speed correction after the roll moved delta counts since the last one: 60 r/min for 10000 counts,
// growing with the 0.6th power of the distance, at most 80 either way.
std::int32_t ReturnSpeedCorrection(std::int32_t delta);
}  // namespace mroll

namespace machine_state {
// The moving roll's module values in the machine's state (machine/machine_state.h), beside PLOTTER.
struct MovingRollPart;
MovingRollPart& Roll();
}  // namespace machine_state

// The keypad buttons the moving roll reads (bound by the builder of models 12 and 13).
struct MovingRollButtons {
    ImageVar<std::uint8_t> Pendulum = 0;           // 2.1 "Moving roll pendulum"
    ImageVar<std::uint8_t> Auto = 0;               // 2.2 "Moving roll auto"
    ImageVar<std::uint8_t> RollRev = 0;            // 6.1 "Moving roll rev"
    ImageVar<std::uint8_t> RollFwd = 0;            // 6.2 "Moving roll fwd"
    ImageVar<std::uint8_t> ElJogRev = 0;           // 11.1 "EL Jog Rev"
    ImageVar<std::uint8_t> ElJogFwd = 0;           // 11.2 "EL Jog Fwd"
    ImageVar<std::uint8_t> ElCenteringAutoEn = 0;  // 3.1 "EL CenteringAutoEn"
};

namespace machine_state {
struct MovingRollPart {
    double travelPerRev = 0;
    double countsPerMm = 0;
    ImageVar<std::int32_t> compSpeed = 0;
    ImageVar<std::int32_t> elTension = 0;
    ImageVar<std::int32_t> elPidResult = 0;
    ImageVar<std::int16_t> pressureRollTemperature = 0;
    std::atomic<std::uint8_t> activeMode{0};
    std::atomic<std::uint8_t> loweredMode{0};
    ImageVar<std::uint8_t> modeLed = 0;
    ImageVar<std::uint8_t> pressureRollLed = 0;
    std::atomic<std::uint8_t> pressureRollTimedOut{0};
    std::atomic<std::uint8_t> moveToStart{0};
    std::atomic<std::uint8_t> auxBeltMove{0};
    MovingRollButtons buttons;
};
}  // namespace machine_state

inline double& RollTravelPerRev = machine_state::Roll().travelPerRev;
inline double& RollCountsPerMm = machine_state::Roll().countsPerMm;
// The roll-motor speed (r/min) the host computes for the phases it, not the belt-follow block, sets the speed.
inline ImageVar<std::int32_t>& CompSpeed = machine_state::Roll().compSpeed;
inline ImageVar<std::int32_t>& ElTension = machine_state::Roll().elTension;      // raw 0..4095, from the E+L board
inline ImageVar<std::int32_t>& ElPidResult = machine_state::Roll().elPidResult;  // the E+L PID block's last result
// Tenths of a degree.
inline ImageVar<std::int16_t>& PressureRollTemperature = machine_state::Roll().pressureRollTemperature;

// Machine state of the moving roll: 0 none, 1 pendulum, 2 follow.
// The mode the lowered roll works in, and the mode requested when the roll was last lowered.
inline std::atomic<std::uint8_t>& RollActiveMode = machine_state::Roll().activeMode;
inline std::atomic<std::uint8_t>& RollLoweredMode = machine_state::Roll().loweredMode;
// Keypad LED 2: 0 off, 2 selected, 3 active; keypad LED 10: 0 off, 1 moving, 3 down.
inline ImageVar<std::uint8_t>& RollModeLed = machine_state::Roll().modeLed;
inline ImageVar<std::uint8_t>& PressureRollLed = machine_state::Roll().pressureRollLed;
// Set when the belt standing still (or a halt) raised the lowered roll.
inline std::atomic<std::uint8_t>& PressureRollTimedOut = machine_state::Roll().pressureRollTimedOut;
// Set by the job start after it moved the roll forward: follow mode first runs it back; cleared when done.
inline std::atomic<std::uint8_t>& RollMoveToStart = machine_state::Roll().moveToStart;
// Set while the washer command or the job's slow feed moves the belt: the return speed is not adapted.
inline std::atomic<std::uint8_t>& AuxBeltMove = machine_state::Roll().auxBeltMove;
inline MovingRollButtons& RollButtons = machine_state::Roll().buttons;

class MovingRoll : public QVFdrv {
public:
    // Creates the devices (registered with the machine object as they are made) and the blocks on gateway 1.
    MovingRoll(const char* name, int unit);
    // The blocks go with the unit; the devices belong to the machine object.
    ~MovingRoll() override;

    // "SetPoint" and "Run" go to the roll control board. "ComputeReturnSpeed": the job's average media speed in
    // m/s, as a decimal number in the text (the value when there is no text). Answers 0.
    int Set(const char* key, const char* text, int value) override;
    // "ErrorMessage", "WarningMessage" (text buffer); "CompSpeedParms": out is an array of five
    // const ImageVar<std::int32_t>*
    // that receive the addresses of the roll motor's speed and position, the follow selector's index and
    // result and CompSpeed; "ELdata": two, the E+L tension and PID result.
    int Get(const char* key, void* out, int axis) override;
    bool ResetFault() override;
    void Jog(int axis, int on, int direction, std::int32_t v1, std::int32_t v2, std::int32_t v3) override;
    bool Move(int axis, int kind, std::int32_t target, std::int32_t v1, std::int32_t v2, std::int32_t v3,
              std::int32_t v4) override;
    void Home(int axis, std::int32_t v1, std::int32_t v2) override;
    void Process() override;
    int InitDevice() override { return 0; }

    // The roll-motor speed (r/min) the follow mode subtracts from the belt's; written whole by other threads.
    double ReturnSpeed() const { return returnSpeed_.load(); }
    void SetReturnSpeed(double rpm) { returnSpeed_.store(rpm); }
    // The job's average media speed (m/s) as the return speed at which the roll's surface keeps up.
    void ComputeReturnSpeedFrom(double metresPerSecond);

    // Jog of the roll on the host's speed: the follow selector on value[0]; 0x80000000 keeps a value.
    void JogRoll(int on, int direction, std::int32_t speed, std::int32_t acceleration, std::int32_t deceleration);
    // 0: the host's CompSpeed drives the roll; 1: the belt-follow block.
    void SetFollow(int follow);
    // The return-speed adaptation of follow mode.
    void ComputeReturnSpeed();

    mroll::Mode mode() const { return static_cast<mroll::Mode>(static_cast<int>(mode_)); }
    mroll::UpDown upDown() const { return static_cast<mroll::UpDown>(static_cast<int>(upDown_)); }
    std::int32_t errorCode() const { return errorCode_; }
    // The E+L index for the working roll: 0 roll up or widener off, 4 tension control, 1 speed follow.
    int ElFollowIndex() const;

    LXM32* RollMotor = nullptr;
    VZB231* RollControl = nullptr;
    LXM32* ElMotor = nullptr;
    VZB224* ElControl = nullptr;
    std::unique_ptr<VZB_FB_DELTA> Delta;        // "MovingRoll::delta"
    std::unique_ptr<VZB_FB_SELECTOR> Select;    // "MovingRoll::select"
    std::unique_ptr<VZB_FB_DELTA> ElDelta;      // "E+L::delta"
    std::unique_ptr<VZB_FB_PID> ElPid;          // "E+L::pid"
    std::unique_ptr<VZB_FB_SELECTOR> ElSelect;  // "E+L::select"

    // Inputs of the boards and requests to them.
    ImageVar<std::uint8_t> SsrReady = 0, SsrThermal = 0, WidenerThermal = 0, SelvedgeThermal = 0, ElReady = 0;
    ImageVar<std::uint8_t> MotorPower = 0, RollDownRequest = 0, SelvedgeOpener = 0, ElCenteringEnable = 0;
    // The follow selector's index and result as the cycle last saw them (the graph's traces read these).
    ImageVar<std::int32_t> FollowIndex = 0, FollowResult = 0;

private:
    void createRollDevices();
    void createElDevices(bool withBelt);
    void setUpFollowBlocks();
    void copyAxisValues(bool jog, bool move, bool home);
    void supervise();
    void raiseFault(std::int32_t subcode);
    void heaterOff();
    void runUpDown();
    // What one cycle of the mode machine reads first: the roll's range and margins, its position and speed, and
    // the state the cycle began in.
    struct ModeCycle {
        std::int32_t minRange, maxRange, startMargin, stopMargin, pos, speed;
        int state;
    };
    void runMode();
    void modeStopped(const ModeCycle& c);
    void modePendulum(const ModeCycle& c);
    void modeEnterFollow(const ModeCycle& c);
    void modeMoveToStart(const ModeCycle& c);
    void modeSoftStop(const ModeCycle& c);
    void selectEl(int index);
    void clampMin(std::uint32_t value);
    void softStop(const ModeCycle& c, bool fault);
    bool positioningOver(const ModeCycle& c);
    void setMode(mroll::Mode m);
    void setUpDown(mroll::UpDown s);
    bool exitCondition() const;
    std::int32_t jogDecOfReturn() const;
    void mirrorRollMotor();
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    QVFphase mode_, upDown_;
    std::int32_t errorCode_ = 0, warningCode_ = 0;
    ImageVar<std::int16_t> tensionRaw_ = 0;

    // Supervision.
    IntervalTimer ssrTimer_, thermalTimer_, coldTimer_, hotTimer_, elReadyTimer_, tensionTimer_, selvedgeTimer_;
    std::uint8_t selvedgeLatch_ = 0;
    // Lowering and raising.
    IntervalTimer waitTimer_, downDelayTimer_, standstillTimer_, logRepeatTimer_, rollUpTimer_;
    // Modes.
    IntervalTimer modeStartTimer_, positioningTimer_, softStopTimer_;

    std::atomic<double> returnSpeed_{mroll::kInitialReturnSpeed};
    double beltMmPerRev_ = 0, rollMmPerRev_ = mroll::kRollTravelPerRev, elMmPerRev_ = mroll::kElTravelPerRev;
    std::uint8_t pendulumForward_ = 0;
    std::int32_t snapshot_ = 0;
    bool correctionLatch_ = false, increaseLatch_ = false, decreaseLatch_ = true;
    int lastIntroduction_ = 0;
    int lastActive_ = 0, lastRequest_ = -1;
    std::uint8_t lastAccepted_ = 0;
};
