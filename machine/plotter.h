#pragma once
// The one machine object: the unit drivers of the built machine, the machine image their points are bound to,
// the records of the machine's units, and the machine-state values kept beside it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "automation/manual_event.h"
#include "automation/qvfauto.h"
#include "frameworklib/core/control/image_var.h"
#include "frameworklib/core/control/analog_input.h"
#include "frameworklib/core/control/analog_output.h"
#include "frameworklib/core/control/delay_timer.h"
#include "frameworklib/core/var/qvfvar.h"
#include "state/command_ids.h"

class QVFdrv;
class QVFparm;
class QVFpid;

constexpr int kInkColours = 8;

// The image of one machine axis.
struct AxisImage {
    ImageVar<std::uint8_t> Power = 0;
    ImageVar<std::uint8_t> PowerHold = 0;
    ImageVar<std::uint8_t> UnlockBrake = 0;
    ImageVar<std::int32_t> Position = 0;       // encoder counts
    ImageVar<std::int32_t> CappingOffset = 0;  // the word after the position; the legacy motion controller sends it
    ImageVar<std::uint8_t> HomeInput = 0;
    ImageVar<std::uint8_t> NegLimit = 0;
    ImageVar<std::uint8_t> PosLimit = 0;
};

struct RollRecord {
    ImageVar<std::uint8_t> AutoMode = 0;  // request: 0 off, 1 on, 2 armed
    AnalogInput Sensor;    // dancer position
    AnalogInput Diameter;  // mm
    QVFparm* RollDirection = nullptr;
    QVFparm* SecondParameter = nullptr;
    ImageVar<std::uint8_t> Flags = 0;
    ImageVar<std::uint8_t> SensorSwitch = 0;  // the dancer switch ("Ballerino") of rolls without a position sensor
    // Roll geometry, set by the model builders; the diameter estimate reads it.
    double CountsPerRevolution = 0;  // encoder counts of the roll drive per roll revolution
    double GearRatio = 1;
    double SpeedScale = 1;
    double FeedForwardGain = 0;  // written by UpdateRollDiameters
    double MaxSpeed = 0;         // the drive's maximum jog speed
    double MaxDiameter = 0;      // mm
    // Jog requests of the diagnostics page; the feeder's not-ready input.
    ImageVar<std::uint8_t> JogForward = 0, JogReverse = 0;
    ImageVar<std::uint8_t> FeederNotReady = 0;
    // The last 16 diameter estimates (mm) and where the next one goes.
    static constexpr int kHistory = 16;
    double History[kHistory] = {};
    int HistoryIndex = 0;
    int HistoryCount = 0;
    double HistorySum = 0;
};

struct DryerRecord {
    // The dryer program's variables: "Power"; "Ready", "Fault", "FabricPresent", "MaxDiamReached";
    // "Temp1".."Temp4", "TempSetPoint1".."TempSetPoint4".
    QVFvar<std::uint8_t> SharedByte;
    QVFvar<bool> SharedBools[4];
    QVFvar<short> SharedShorts[8];
    AnalogInput Input;
    AnalogOutput Output;
    ImageVar<std::uint8_t> DryerOn = 0;  // output 72
    ImageVar<std::int32_t> Power = 0;
    ImageVar<std::int32_t> TemperatureSetpoint = 0;
    ImageVar<std::int32_t> HeatersTimeout = 0;
};

struct LinkRecord {
    AnalogOutput Outputs[2];
    ImageVar<std::uint8_t> Flags[3] = {};
};

struct MediaFeedRecord {
    QVFparm* PressureRollIntroduction = nullptr;
    std::atomic<std::uint8_t> PressureRollMoveRequest{0};
    ImageVar<std::uint8_t> PressureRollUp = 0;
    ImageVar<std::uint8_t> PressureRollDown = 0;
    ImageVar<std::uint8_t> ProtectionStatus = 0;
    ImageVar<std::uint8_t> FoldDetected = 0;
    ImageVar<std::uint8_t> MediaPresent = 0;
    ImageVar<std::uint8_t> ExternalStop = 0;
    ImageVar<std::uint8_t> FlagPaperOutOfRange = 0;
    ImageVar<std::uint8_t> AbortFoldSensor = 0;
    ImageVar<std::uint8_t> PauseFoldSensor = 0;
    AnalogInput PauseFoldInput;  // FoldPauseLevel
    AnalogInput AbortFoldInput;  // FoldAbortLevel
    ImageVar<std::uint8_t> RollModeRequest = 0;
    // The fold-sensor I/O board.
    ImageVar<std::uint8_t> PauseButton = 0;
    ImageVar<std::uint8_t> VacuumFailure = 0;
    AnalogOutput EsbPower;  // percent
    ImageVar<std::uint8_t> EsbEnable = 0;
    ImageVar<std::uint8_t> EsbDischargeEnable = 0;
    AnalogOutput VacuumPower;
    ImageVar<std::uint8_t> VacuumEnable = 0;
    ImageVar<std::int32_t> FoldPauseThreshold = 0;
    ImageVar<std::int32_t> FoldAbortThreshold = 0;
    ImageVar<std::int32_t> FoldSensitivity = 0;
};

struct InkRecord {
    AnalogOutput HeaterSetpoint[kInkColours];  // degrees Celsius
    AnalogInput HeaterTemperature[kInkColours];
    AnalogInput HeaterTemperature2[kInkColours];
    ImageVar<std::uint8_t> InkOutletValve[kInkColours] = {};
    ImageVar<std::uint8_t> HighPressureValve[kInkColours] = {};
    ImageVar<std::uint8_t> InkInletValve[kInkColours] = {};
    ImageVar<std::uint8_t> NegativePressureValve[kInkColours] = {};
    ImageVar<std::uint8_t> AirValve[kInkColours] = {};
    ImageVar<std::uint8_t> ColourFault[kInkColours] = {};
    ImageVar<std::uint8_t> PumpActive[kInkColours] = {};
    ImageVar<std::uint8_t> InkLoadEnable[kInkColours] = {};
    ImageVar<std::uint8_t> InkTankEmpty[kInkColours] = {};
    ImageVar<std::uint8_t> InkTankLow[kInkColours] = {};
    ImageVar<std::uint8_t> ColourInUse[kInkColours] = {};
    ImageVar<std::uint8_t> MeniscusSetpoint[kInkColours] = {};
    ImageVar<std::uint32_t> StatusWords[2] = {};
    ImageVar<std::uint8_t> InkSupplyType = 0;  // ink-supply hardware type (9: the pressure-unit board)
    // What the legacy ink-supply controller reports per colour: the main tank is not low, has been not low for
    // the tank delay, ink is loading; the signed negative-pressure reading.
    ImageVar<std::uint8_t> MainTankOk[kInkColours] = {};
    ImageVar<std::uint8_t> MainTankConfirmed[kInkColours] = {};
    ImageVar<std::uint8_t> InkLoading[kInkColours] = {};
    ImageVar<float> PressureReading[kInkColours] = {};
    // Secondary (carriage) tank level sensors: entries 0-7 the front (or only) tanks, 8-15 those of a second
    // pump bank.
    ImageVar<std::uint8_t> SecondaryTankMin[2 * kInkColours] = {};
    ImageVar<std::uint8_t> SecondaryTankMax[2 * kInkColours] = {};
    // Pump requests and drive values: entry colour + 8 x bank.
    ImageVar<std::uint8_t> PumpOn[2 * kInkColours] = {};
    ImageVar<std::int16_t> PumpPwm[2 * kInkColours] = {};
    ImageVar<std::uint8_t> ForceLoading[kInkColours] = {};
    ImageVar<std::uint8_t> InkPumpBanks = 1;
};

struct PmuRecord {
    PmuRecord();
    ~PmuRecord();
    ImageVar<std::uint8_t> Flags = 0;
    AnalogInput NegativePressure;  // mbar of vacuum
    AnalogInput PositivePressure;  // mbar
    AnalogOutput RegulatorOut;     // hundredths of a millibar
    AnalogInput Meniscus;          // hundredths of a millibar
    AnalogInput MeniscusSmc;       // tenths of a millibar; shown only
    ImageVar<std::uint8_t> PumpMotor = 0;
    ImageVar<std::uint8_t> NegativeTankValve = 0;
    ImageVar<std::uint8_t> PositiveTankValve = 0;
    ImageVar<std::uint8_t> DegasserTrap = 0;
    ImageVar<std::uint8_t> ExternalAirSource = 0;
    ImageVar<std::uint8_t> FaultLatch = 0;  // set by a fault, cleared by the operator's reset
    std::unique_ptr<QVFpid> Pid;
    // Pressure limits, copied from the parameters by CTRL_UpdateMotionParameters.
    ImageVar<double> NegativePressureMin = 0, NegativePressureMax = 0;
    ImageVar<double> PositivePressureMin = 0, PositivePressureMax = 0;
};

struct FilterElement {
    ImageVar<std::uint8_t> Value = 0;
    DelayTimer Timer;
};

// The belt outputs group: what the belt logic and the legacy controller take of the belt settings.
struct BeltOutputs {
    ImageVar<std::int32_t> HeatersTimeout = 0;
    ImageVar<std::int32_t> Constant = 100;
    ImageVar<float> ExtractionFactor = 0;
    ImageVar<std::int32_t> ExtractionFlag = 0;
    ImageVar<std::int32_t> PressureRollTimeout = 0;
};

class PLOTTER : public QVFauto {
public:
    PLOTTER();
    // A machine that is never built and never becomes the process's machine object: what a read refused during a
    // build sees (machine_use.h).
    struct NeverBuilt {};
    explicit PLOTTER(NeverBuilt);
    ~PLOTTER() override;

    bool OnError(ErrorRecord& error) override;
    void OnStatus(const char* text) override { OnStatusText(text); }
    void OnStatusText(const char* text);
    bool Query() override { return false; }
    // New roll diameters from a measured media distance (mm) and the unwinder's and winder's encoder changes.
    // Safe from the loop and a command thread at once.
    void UpdateRollDiameters(double distanceMm, std::int32_t unwinderDelta, std::int32_t winderDelta);
    // The unwinder's and winder's diameter estimates (diameters, gains, histories), taken and put back whole: a
    // measure cut short leaves them as they were before it.
    struct RollEstimate {
        std::uint16_t diameterRaw = 0;
        double feedForwardGain = 0;
        double history[RollRecord::kHistory] = {};
        int historyIndex = 0, historyCount = 0;
        double historySum = 0;
    };
    struct RollEstimates {
        RollEstimate unwinder, winder;
    };
    RollEstimates SaveRollEstimates();
    void RestoreRollEstimates(const RollEstimates& estimates);
    // The fold sensors' thresholds from the carriage height and the fold parameters.
    void UpdateFoldThresholds();
    // The shared unit builders (unit_builders.cpp).
    void AddWiper();
    // A null address takes the board's default one.
    void AddPmuIss(const char* address, bool externalAirSource);
    void AddCarriage(bool withZAxis);
    void AddAfsIo();
    void AddCarriageInkHeaters();
    void AddDryerLink();
    // Releases every unit the builders made, before a rebuild.
    void DeleteUnits();
    // Builds the units of an older machine (model codes 0 to 7 and 9).
    void BuildLegacy();
    // The belt machines (model codes 12 and 13) and their sub-builders (build_models_12_13.cpp, ext_roll.cpp).
    void BuildModels12_13();
    void AddKeypad();
    void AddDualCarriage();
    void AddExtUnwinder();
    void AddExtWinder();
    // Builds the units of model 8: servo drives for X and the belt, inverters for the rolls.
    void BuildModel8();
    // Builds the machine of model codes 10, 11 and 14 (machine/build_models_10_11_14.cpp).
    void BuildModels10_11_14();

    // Unit slots (owned through the device table; the builders fill them).
    QVFdrv* XAxisUnit = nullptr;
    int XAxisIndex = 0;
    QVFdrv* MediaAxisUnit = nullptr;
    int MediaAxisIndex = 0;
    QVFdrv* ZAxisUnit = nullptr;
    int ZAxisIndex = 0;
    QVFdrv* CarriageBoard = nullptr;
    QVFdrv* PmuIssBoard = nullptr;
    QVFdrv* Iss2Board = nullptr;
    QVFdrv* WiperUnit = nullptr;
    int WiperAxisIndex = 0;
    QVFdrv* WinderUnit = nullptr;
    QVFdrv* FrontWinderUnit = nullptr;
    QVFdrv* ActiveWinderUnit = nullptr;
    QVFdrv* UnwinderUnit = nullptr;
    QVFdrv* Unwinder1000Unit = nullptr;
    QVFdrv* Unwinder500Unit = nullptr;
    QVFdrv* FeederUnit = nullptr;
    QVFdrv* MotionUnit = nullptr;
    QVFdrv* InkSupplyUnit = nullptr;
    QVFdrv* InkHeaterUnits[2] = {};
    QVFdrv* IoModule = nullptr;
    QVFdrv* DryerLink = nullptr;
    QVFdrv* ExtUnwinderLink = nullptr;
    QVFdrv* ExtWinderLink = nullptr;
    QVFdrv* WasherSlot = nullptr;
    QVFdrv* MovingRollUnit = nullptr;
    int MovingRollAxisIndex = 0;
    QVFdrv* KeypadBoard = nullptr;
    QVFdrv* AfsIoBoard = nullptr;
    QVFdrv* SafetyPlc = nullptr;
    QVFdrv* BeltHeaterBoard = nullptr;
    // The shared boards are reached by direct CAN instead of through the gateway.
    bool DirectCan = false;

    // Carriage traps of carriages 1 and 2 (0: ink in the trap), from the carriage boards' inputs.
    ImageVar<std::uint8_t> VacuumTrap[2] = {}, DegasserTrap[2] = {};

    // Safety and power.
    ImageVar<std::uint8_t> EmergencyStop = 0;
    ImageVar<std::uint8_t> CoversOpen = 0;
    ImageVar<std::uint8_t> LegacyStops[2] = {};
    ImageVar<std::uint8_t> ThermalSwitch = 0;
    ImageVar<std::uint8_t> HeadsPower = 0;
    ImageVar<std::uint8_t> DriveResetPulse = 0;
    ImageVar<std::uint8_t> SafetyDevicesOff = 0;   // legacy motion controller
    ImageVar<std::uint8_t> ErrorResetPending = 0;  // legacy motion controller
    ImageVar<std::uint8_t> InkErrorResetPending = 0;  // legacy ink-supply controller
    ImageVar<std::uint8_t> LegacyInkSupplyActive = 0;
    ImageVar<std::uint32_t> MotionStatusWord = 0;  // refreshed by the legacy motion controller's status read

    AnalogInput AmbientTemperature;
    AnalogInput AmbientHumidity;

    AxisImage XImage, MediaImage, ZImage, RollImage;

    // Wiper and water.
    ManualEvent WiperEvent;
    ImageVar<std::int32_t> WiperPosition = 0;
    ImageVar<std::uint8_t> WiperHome = 0;
    ImageVar<std::uint8_t> WiperPositionLost = 0;
    std::atomic<std::uint8_t> WiperRequest{0};
    ImageVar<std::int32_t> WiperTarget = 0;
    ImageVar<std::uint8_t> WiperJogRequest = 0;
    ImageVar<std::uint8_t> WipingRequest = 0;
    ImageVar<std::int32_t> WiperJogSpeed = 0;
    ImageVar<std::uint8_t> WiperDown = 0, WiperUp = 0, WiperStart = 0, WiperEnd = 0;
    ImageVar<std::uint8_t> WaterTankLow = 0, WasteTankFull = 0, WaterPump = 0, WiperWater = 0;
    ImageVar<std::int32_t> WiperStartPos = 0, WiperEndPos = 0, WiperDownPos = 0;
    ImageVar<std::int32_t> WiperToStartSpeed = 0, WiperToEndSpeed = 0, WiperToDownSpeed = 0;

    // Washer.
    ImageVar<std::uint8_t> WasherEnabled = 0;
    ImageVar<std::uint8_t> WasherLiftedOnStop = 0;
    ImageVar<std::uint8_t> WasherUp = 0;
    std::atomic<std::uint8_t> WasherBusy{0};
    std::atomic<std::int32_t> AntifoamDose{0};  // ms
    ImageVar<std::uint8_t> AntifoamOn = 0;
    ImageVar<std::uint8_t> YCoolerOverload = 0;
    // The belt washer's I/O (models 12 and 13): tank and blade outputs, blade and drawer inputs, the three
    // operator buttons on its module, and the safety controller's washer enable.
    ImageVar<std::uint8_t> WasherMoveUp = 0, BladeUpOut = 0, BladeRotOut = 0, BladeUnlockOut = 0;
    ImageVar<std::uint8_t> BladeUpIn = 0, BladeRotUpIn = 0, BladeRotDownIn = 0, DrawerInPosition = 0;
    ImageVar<std::uint8_t> BeltSpeedLessButton = 0, BeltSpeedMoreButton = 0, BeltMoveButton = 0;
    ImageVar<std::uint8_t> EnableWasherOut = 0;

    // Safety values of the belt machines, bound by their builder.
    struct DoorEntry {
        ImageVar<std::uint8_t> Input = 0;  // input number; 0 ends the table
        ImageVar<std::uint8_t> Group = 0;  // 1 right and left doors, 2 rear
        ImageVar<std::uint8_t> State = 0;  // 1 closed
        const char* Message = "";
        DelayTimer Timer;
    };
    static constexpr int kDoors = 16;
    DoorEntry DoorTable[kDoors + 1];
    ImageVar<std::uint8_t> SafetyPauseRequest = 0;
    ImageVar<std::uint8_t> ServiceModeOut = 0;
    ImageVar<std::uint8_t> ServiceModeDrop = 0;
    ImageVar<std::uint8_t> ExternalUnitFault = 0;
    const char* FrontDoorMessage = "";
    const char* RearDoorMessage = "";

    // Legacy capping.
    ImageVar<std::uint8_t> CappingControlOn = 0;
    ImageVar<std::uint8_t> CappingOpenRequest = 0;  // 1 open, 0 close
    ImageVar<std::uint8_t> CappingClosedFeedback = 0;
    ImageVar<std::uint8_t> CappingOpenFeedback = 0;
    std::atomic<ManualEvent*> PendingCappingEvent{nullptr};

    // Process outputs of CTRL_SetOutput.
    ImageVar<std::uint8_t> Vacuum = 0, Widener = 0, Extraction = 0, Dryer = 0, BeltHeater = 0, IrLamps = 0;
    AnalogOutput IrPower;
    ImageVar<std::uint8_t> StatusLamps[3] = {};  // the three lamp colours
    ImageVar<std::uint8_t> LampByte = 0;
    ImageVar<std::int32_t> LampBlinkPeriods[2] = {};
    ImageVar<std::uint8_t> CappingPump[kInkColours] = {};
    ImageVar<std::uint8_t> CappingUnlock = 0;
    ImageVar<std::uint8_t> VacuumType = 0;
    ImageVar<std::uint8_t> UvHomePulse = 0;
    ImageVar<std::uint8_t> InkDustExhauster = 0;
    ImageVar<std::uint8_t> SafetyOptions[8] = {};
    // The safety gateway's "FlexiLine Status" and "Operational" inputs (set to 1 on machines without one).
    ImageVar<std::uint8_t> SafetyGatewayStatus = 0, SafetyGatewayOperational = 0;

    // Further inputs read by the status codes.
    ImageVar<std::uint8_t> DryerFanThermal = 0, DryerHeaterThermal = 0;
    ImageVar<std::uint8_t> IrLampsOk = 0;
    ImageVar<std::uint8_t> ExtractionSensor = 0, ExtractionStop = 0;
    ImageVar<std::uint8_t> OperatorButtons[5] = {};  // pressure roll, belt forward, speed down, speed up, rear pause

    // Operator keys of the built-in roll machines (models 8, 10, 11 and 14): jog keys of each roll, media forward,
    // pause.
    ImageVar<std::uint8_t> UnwinderFwdRequest = 0, UnwinderRevRequest = 0, WinderFwdRequest = 0, WinderRevRequest = 0;
    ImageVar<std::uint8_t> MediaFwdRequest = 0, PauseRequest = 0;
    // The dryer heater output and whether the standby and thermal protection let it heat.
    ImageVar<std::uint8_t> DryerHeater = 0;
    ImageVar<std::uint8_t> HeatAllowed = 0;

    RollRecord WinderRoll, UnwinderRoll, FeederRoll, FrontWinderRoll, ExtWinderRoll, ExtUnwinderRoll;
    DryerRecord DryerState;
    LinkRecord Link;
    MediaFeedRecord MediaFeed;
    InkRecord Ink;
    PmuRecord Pmu;
    BeltOutputs Belt;
    FilterElement InputFilters[8 + 16];
    FilterElement ExternalUnits[8];

    // Media drive values the roll-diameter estimate reads, set by the model builders.
    double MediaSpeedReference = 0;
    double MediaRollerFactor = 1;
    double MediaRatioFactor = 1;
    // Belt speed per motor revolution per minute (m/s), set by the belt machines' builder.
    double BeltSpeedPerRpm = 0;

    // Machines with built-in roll drives and an I/O station (models 10, 11 and 14).
    // Keys: rows 0 I/O station, 1 roll module and feeder, 2 front winder; columns below.
    ImageVar<std::uint8_t> ButtonInputs[3][8] = {};
    ImageVar<std::uint8_t> UnwinderKind = 0;  // 0 standard, 1 big roll, 2 dual unwinder
    ImageVar<std::uint8_t> WinderKind = 0;    // 0 standard, 1 big roll
    ImageVar<std::uint8_t> MediaFwdLamp = 0, PowerOff = 0, PhasesOk = 0;
    ImageVar<std::uint8_t> DryerFan = 0, ExternalDryer = 0, IrEnable = 0;
    ImageVar<std::uint8_t> VacuumZoneCount = 0;
    ImageVar<std::uint8_t> VacuumZones[5] = {};
    // The dual unwinder: each drive's diameter sensor and the selector of the active one.
    AnalogInput DualUnwinderDiameters[2];
    ImageVar<std::uint8_t> DualUnwinderSelector = 0;
    std::atomic<bool> UnwinderSettled{false}, WinderSettled{false}, FeederSettled{false};
    // The belt drive's geometry.
    ImageVar<std::int32_t> BeltMotorMaxSpeed = 0;  // rpm
    double BeltGearRatio = 1;
    double BeltRollerDiameter = 0;  // mm
    double BeltEncoderResolution = 0;
    ImageVar<std::int32_t> WiperStep = 0;

private:
    void init();
    std::mutex diameterMutex_;  // the roll histories: the loop and the command thread both update them
};

// The machine object of the process: the last one constructed that still exists (the program builds one before
// start-up; a test builds its own).
PLOTTER& Plotter();

constexpr std::uint32_t kPrintBlockingMask = 0x31FADDF;
constexpr std::uint32_t kMediaBlockingMask = 2;
constexpr std::uint32_t kLocalPageMask = 2;
constexpr std::uint32_t kAcknowledgeableMask = 1024;
// The masks as a freshly built machine has them.
void ResetMachineStatusMasks();

// The bits of MachineStatusFlags.
namespace status_flag {
constexpr std::uint32_t CoversOpen = 1u << 0;
constexpr std::uint32_t RearProtectionOpen = 1u << 1;  // the pressure roll's cover
constexpr std::uint32_t FoldDetected = 1u << 2;
constexpr std::uint32_t ExternalStop = 1u << 3;
constexpr std::uint32_t MediaEnd = 1u << 4;  // entering remote mode clears it
constexpr std::uint32_t UnwinderFailure = 1u << 5;
constexpr std::uint32_t FeederNotReady = 1u << 6;
constexpr std::uint32_t UnwinderNotReady = 1u << 7;
constexpr std::uint32_t FoldModeNotReady = 1u << 8;  // the built-in unwinder's fold mode
constexpr std::uint32_t WinderFailure = 1u << 9;
constexpr std::uint32_t WinderNotReady = 1u << 10;
constexpr std::uint32_t WinderMaxDiameter = 1u << 11;
constexpr std::uint32_t DryerMaxDiameter = WinderMaxDiameter;  // the dryer's roll, where a dryer has one
constexpr std::uint32_t UnwinderNearEnd = 1u << 12;
constexpr std::uint32_t GlueMode = 1u << 13;
constexpr std::uint32_t DryerFault = 1u << 14;
constexpr std::uint32_t DryerNotReady = 1u << 15;
constexpr std::uint32_t HeadsNotReady = 1u << 16;  // also while the heads initialise
constexpr std::uint32_t VacuumTrap = 1u << 18;     // the carriage's vacuum trap
constexpr std::uint32_t DegasserTrap = 1u << 19;
constexpr std::uint32_t InkTankEmpty = 1u << 20;
constexpr std::uint32_t InkTankLow = 1u << 21;
constexpr std::uint32_t WiperTankEmpty = 1u << 22;
constexpr std::uint32_t WasteTankFull = 1u << 23;
}  // namespace status_flag

// The machine status line of the status pane.
struct MachineStatus {
    std::string Text;
    std::atomic<bool> Ready{false};
    std::atomic<bool> Initialising{false};
    std::atomic<bool> NoProgress{false};
};

namespace machine_state {
// Machine-state values kept beside the machine object (machine/machine_state.h).
struct ImagePart {
    std::atomic<std::uint32_t> statusFlags{0};
    // Set by a build (its thread) and read by the panel's and pages' ticks.
    std::atomic<std::uint32_t> printBlockingMask{kPrintBlockingMask};
    std::atomic<std::uint32_t> mediaBlockingMask{kMediaBlockingMask};
    std::atomic<std::uint32_t> localPageMask{kLocalPageMask};
    std::atomic<std::uint32_t> acknowledgedFlags{0};
    std::atomic<std::uint32_t> acknowledgeableMask{kAcknowledgeableMask};
    MachineStatus statusLine;
    std::atomic<std::int32_t> carriageAccel{0}, carriageDecel{0};
    std::atomic<std::int32_t> beltAccel{0}, beltDecel{0};
    std::atomic<std::int64_t> idleSince{0}, lastPowerOffTime{0};
    std::string optionsText;
    std::atomic<std::int32_t> uwOpModeCounter{0};
    std::atomic<std::uint8_t> zHeadsBusy{0};
    std::atomic<std::uint8_t> movingRollRequest{0};
    std::atomic<std::uint8_t> washerSlowRestart{0}, mediaEndFlag{0}, bladeCleaningRequest{0};
    std::atomic<bool> findDiametersRunning{false};
    std::atomic<std::uint8_t> singleInkChannel{0};
    std::atomic<std::int32_t> inkTankMode{0};
    std::atomic<std::int32_t> inkLoadingTimeout{0};
    std::atomic<std::int32_t> inkTempSensorRange{0};
    std::atomic<std::int32_t> inkSupplyPulseCountdown{0};
    std::atomic<std::uint8_t> recirculationPump{0};
    std::atomic<std::uint8_t> pmuTestMode{0};
    std::atomic<std::uint8_t> pmuReady{0};
};
ImagePart& Image();
}  // namespace machine_state

inline std::atomic<std::uint32_t>& MachineStatusFlags = machine_state::Image().statusFlags;
inline std::atomic<std::uint32_t>& PrintBlockingMask = machine_state::Image().printBlockingMask;
inline std::atomic<std::uint32_t>& MediaBlockingMask = machine_state::Image().mediaBlockingMask;
inline std::atomic<std::uint32_t>& LocalPageMask = machine_state::Image().localPageMask;
inline std::atomic<std::uint32_t>& AcknowledgedFlags = machine_state::Image().acknowledgedFlags;
inline std::atomic<std::uint32_t>& AcknowledgeableMask = machine_state::Image().acknowledgeableMask;
inline MachineStatus& MachineStatusLine = machine_state::Image().statusLine;

inline std::atomic<std::int32_t>& CarriageAccel = machine_state::Image().carriageAccel;
inline std::atomic<std::int32_t>& CarriageDecel = machine_state::Image().carriageDecel;
inline std::atomic<std::int32_t>& BeltAccel = machine_state::Image().beltAccel;
inline std::atomic<std::int32_t>& BeltDecel = machine_state::Image().beltDecel;
inline std::atomic<std::int64_t>& IdleSince = machine_state::Image().idleSince;
inline std::atomic<std::int64_t>& LastPowerOffTime = machine_state::Image().lastPowerOffTime;
inline std::string& MachineOptionsText = machine_state::Image().optionsText;
inline std::atomic<std::int32_t>& UwOpModeCounter = machine_state::Image().uwOpModeCounter;
// Set while a move of the carriage height to the heads' print gap is under way and not yet waited for.
inline std::atomic<std::uint8_t>& ZHeadsBusy = machine_state::Image().zHeadsBusy;
// Asks the moving roll of the older machines to change its position (a job with another pass count).
inline std::atomic<std::uint8_t>& MovingRollRequest = machine_state::Image().movingRollRequest;
// The print job's hand-overs with the washer and the media: a feed after a pause restarts slowly, the end of
// media is noted until printing resumes, and the belt washer's blade is asked to clean.
inline std::atomic<std::uint8_t>& WasherSlowRestart = machine_state::Image().washerSlowRestart;
inline std::atomic<std::uint8_t>& MediaEndFlag = machine_state::Image().mediaEndFlag;
inline std::atomic<std::uint8_t>& BladeCleaningRequest = machine_state::Image().bladeCleaningRequest;
inline std::atomic<bool>& FindDiametersRunning = machine_state::Image().findDiametersRunning;

// Ink-supply values beside the ink record.
inline std::atomic<std::uint8_t>& SingleInkChannel = machine_state::Image().singleInkChannel;
inline std::atomic<std::int32_t>& InkTankMode = machine_state::Image().inkTankMode;
inline std::atomic<std::int32_t>& InkLoadingTimeout = machine_state::Image().inkLoadingTimeout;
inline std::atomic<std::int32_t>& InkTempSensorRange = machine_state::Image().inkTempSensorRange;
inline std::atomic<std::uint8_t>& PmuTestMode = machine_state::Image().pmuTestMode;
// Ticks of the 100 ms housekeeping loop while the legacy ink supply's "Save config." pulse runs.
inline std::atomic<std::int32_t>& InkSupplyPulseCountdown = machine_state::Image().inkSupplyPulseCountdown;
// The recirculation (capping) pump output the legacy ink-supply controller transmits.
inline std::atomic<std::uint8_t>& RecirculationPump = machine_state::Image().recirculationPump;
// The pressure unit may regulate (set by the machine's start).
inline std::atomic<std::uint8_t>& PmuReady = machine_state::Image().pmuReady;

// The parameter ids of the unnamed test switches and the print height.
constexpr std::int32_t kTestDisableMediaFeedingId = 1332;
constexpr std::int32_t kTestKeepCappingOpenId = ID_KEEPCAPPINGOPEN;
constexpr std::int32_t kHeadHeightId = ID_HEAD_HEIGHT;

// Stores the current time (seconds since 1970) and returns it.
std::int64_t TimeNow(std::int64_t* out);
// The axis state of axis 0 of a unit (QVFdrv::GetAxisState), 0 without a unit; and its velocity-mode request.
int DriverAxisState(QVFdrv* unit);
bool DriverVelocityMode(QVFdrv* unit);
