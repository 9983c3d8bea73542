#pragma once
// The machine models this program drives, chosen by a command-line option, and the dryer kind of a model.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct MachineModelEntry {
    const char* option;       // command-line option that selects the model
    const char* displayName;
    std::int8_t code;
    const char* bootImage;
    const char* tag;
};

// The 15 models in table order, then an end row with a null option. A shorter option that occurs inside a
// longer one ("-va4" in "-va4x") stands before it, so that the later, longer match wins.
extern const MachineModelEntry kMachineModels[16];

// The model of this run (0 to 14), set once at start.
extern std::int8_t MachineModelCode;

constexpr int kMachineModelCount = 15;

// The code of the last row whose option is one of the arguments (whole arguments, the program's name
// first); 0 when none is.
std::int8_t SelectMachineModel(const std::vector<std::string>& arguments);
// The same for a command line split at blanks.
std::int8_t SelectMachineModel(const std::string& commandLine);
// The simulator's model from the text of "Settings.Simulator.Model": a whole decimal number 0 to 14, else
// (missing, not a number, out of the table) 0 with a log line.
std::int8_t SimulatorModelCode(const std::optional<std::string>& text);
// Entry i: the display name of model i; null after the last. Filled by BuildMachineModelNames.
extern const char* MachineModelNames[kMachineModelCount + 1];
void BuildMachineModelNames();
// The display name of a model code, or null when no row has that code.
const char* MachineModelName(int code);
// The boot image of the first row with that code, or "" when none.
const char* MachineModelBootImage(int code);

// The models by name, for the few places that mean one exact machine; where models share a property, read it
// from their traits instead.
enum class MachineModel : std::int8_t {
    Zod = 0,
    Vu6 = 1,
    Zod2 = 2,
    DERodu = 3,
    Vi5vuv = 4,
    Vu6evo = 5,
    Vi7 = 6,
    Va4 = 7,
    Re3 = 8,
    Va4x = 9,
    Va4_16 = 10,
    Va4evo17 = 11,
    MiniTessa = 12,
    Zod20 = 13,
    Va3vaz = 14,
};

// The machine this run drives.
MachineModel CurrentMachineModel();
inline bool IsMachineModel(MachineModel model) { return CurrentMachineModel() == model; }

// The builder family a model's machine comes from: the PLC machines, the roll machine of model 8, the servo
// roll machines with their own roll control, and the belt machines with a servo belt drive and safety controller.
enum class MachineFamily : std::uint8_t { LegacyPlc, Re3, ServoRolls, ServoBelt };

// The fold sensor at the media entry: none, a switch read by the legacy controller, or an analogue sensor
// whose pause and abort thresholds follow the head height.
enum class FoldSensor : std::uint8_t { None, Switch, Analogue };

// The switches the heads controllers' virtual processes take for their memory and network switch.
enum class HeadsSwitch : std::uint8_t { None, Large, Small };

// What a model's machine has, read by name instead of comparing model codes.
struct MachineTraits {
    MachineFamily family;
    // Motion, media and ink supply run on the legacy motion and ink-supply PLCs.
    bool legacyPlc;
    // The legacy motion PLC of the later firmware ("Motion3"): it also has the wiper's end sensor and water
    // output, takes the pressure-roll parameter block and wants its motion parameters pushed at start.
    bool motion3Plc;
    // The legacy ink-supply PLC runs the "InkSupply3" firmware.
    bool inkSupply3Plc;
    // The legacy motion PLC watches its drives for faults.
    bool checksDriverFault;
    // Capping opened and closed by the ink-supply PLC with its own feedback; there is no wiper between the
    // heads and the capping, so carriage moves have no wiper interlocks.
    bool legacyCapping;
    // Media carried on a belt (the other machines move it between rolls).
    bool belt;
    // A belt washer unit.
    bool washer;
    // The belt is driven by a servo drive, with the safety controller watching covers and stops.
    bool beltServo;
    // The carriage (X) runs on a servo drive with the fast speed classes.
    bool servoCarriage;
    // Ink supplied through the pressure management unit (negative meniscus pressure, water tank sensor).
    bool pmuInkSupply;
    // The wiper moves on its own drive with a home sensor.
    bool wiperDrive;
    // The heads controllers restart when the machine restarts.
    bool headsRestartWithMachine;
    // Winder and unwinder are drives of the machine itself.
    bool builtinRolls;
    // The winder and unwinder control with winder types and the diameter search.
    bool rollControl;
    // Ink tanks used in pairs when the machine prints 8 colours.
    bool pairedInkTanks;
    // The tanks of colour i and colour 7 - i serve each other.
    bool mirroredInkTanks;
    // One ink outlet valve output drives every colour's valve.
    bool commonInkOutletValve;
    // The ink-supply PLC's hardware options are shown beside the model name.
    bool showsInkSupplyOptions;
    // The legacy ink supply fills a primary tank: its error 3 is that tank's full level.
    bool primaryInkTank;
    // The carriage-height (Z) axis has a brake that the start-up releases before homing.
    bool zAxisBrake;
    // The start-up finds the legacy wiper's position by moving it to both ends.
    bool wiperTravelCheck;
    // An X drive without a reference is woken with power and reset pulses before it homes.
    bool xWakeAndShake;
    // After waking, the X drive gets one more power pulse to settle.
    bool xSettlePulse;
    FoldSensor foldSensor;
    HeadsSwitch headsSwitch;
    // The heads controllers run as virtual processes on this computer even without "-vk".
    bool virtualHeadsControllers;
    // Head rows per colour column the heads are grouped in (1 when they are not grouped).
    std::uint8_t headRowFactor;
    // The heads controllers' resolution switch, or null.
    const char* dpiSwitch;
    // The ink tank mode of the PLC machines' ink supply before its hardware type is known.
    std::uint8_t inkTankMode;
    // Banks of ink pumps on the pressure management unit.
    std::uint8_t inkPumpBanks;
    // The wiper target of a plain move request on the legacy wiper (0 down, 2 park).
    std::uint8_t wiperParkTarget;
    // The carriage travel, in mm, the capping check moves over.
    std::int16_t cappingCheckSpanMm;
    // The print engine, pages and panel:
    // A bidirectional pass's anticipations follow from the media drive's move profile (the others take them
    // from the settings).
    bool profiledAnticipation;
    // The job's average production speed is computed at its start and handed to the winder.
    bool averageSpeedToWinder;
    // The moving roll changes its position with the job's passes and has no mode of its own.
    bool movingRollFollowsPasses;
    // The feed of a whole cycle of passes leaves the shaded lines out.
    bool shadedCycleFeed;
    // The cleaning wipes head by head, moving the wiper itself (the others wipe with one machine command).
    bool steppedWiping;
    // The media is fed forward only from the panel: no reverse key, no move up while it stands.
    bool forwardFeedOnly;
    // The glue application mode is offered (without a moving roll).
    bool glueApplication;
    // The carriage height goes to the media's head gap with one move; the others set it with a keypad.
    bool headGapMove;
    // A belt heater unit.
    bool beltHeater;
    // Inputs read on the service pages: media present at the introduction; external stop, belt run and pause
    // button of the legacy motion PLC; covers and thermal switch.
    bool mediaIntroInput;
    bool legacyPanelInputs;
    bool coverInputs;
    // Limit switches of the carriage (X) and the carriage height (Z).
    bool xLimitSwitches;
    bool zLimitSwitches;
    // A sensor of the waste tank being full.
    bool wasteTankSensor;
    // The ink supply's vacuum type is fixed at 1.
    bool fixedVacuumType;
};

// One row per model code, in code order.
extern const MachineTraits kMachineTraits[kMachineModelCount];
// The traits of a model code; a code outside the table reads as model 0.
const MachineTraits& ModelTraits(int code);
// The traits of the machine this run drives.
const MachineTraits& ModelTraits();

