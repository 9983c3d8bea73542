/*
 * Lays out the Options group as one plain struct, whose fields are storage that parameter rows can
 * be bound to, and offers the rows as a span for the table-declaring functions. OptionsParms is
 * the single shared instance. The widener's choices are looked up by machine model, so that list
 * can differ between machines.
 */
#pragma once
// The Options group ("Options.par"): the machine's optional equipment and a few operating policies.
#include <cstdint>
#include <span>

#include "app/parameters/parameter_table.h"

// A row holds its variable as an untyped pointer, so a field's type and its row's type must change
// together. The byte fields fit ParmRow's default PARM_UINT8; Trk, a float, needs PARM_FLOAT.
struct OptionsValues {
    float Trk = 0;
    std::uint8_t EnableMovingRoll = 0;
    std::uint8_t MovingRollHeater = 0;
    std::uint8_t EnableWidener = 0;
    std::uint8_t InkDustExauster = 0;
    std::uint8_t EnableDryer = 0;
    std::uint8_t EnableIRlamps = 0;
    std::uint8_t EnableExternalDryer = 0;
    std::uint8_t EnableTUVAltRestore = 0;
    std::uint8_t ExternalUnwinderType = 0;
    std::uint8_t ExternalWinderType = 0;
    std::uint8_t ExternalFeeder = 0;
    std::uint8_t EnableStaticBars = 0;
    std::uint8_t StaticBarsControlMode = 0;
    std::uint8_t StaticDischargeBar = 0;
    std::uint8_t BuiltinWinderUnwinder = 0;
    std::uint8_t PressureRoll = 0;
    std::uint8_t EnableExtraction = 0;
    std::uint8_t EnableBeltHeater = 0;
    std::uint8_t ExtractionTimeout = 0;
    std::uint8_t ExternalUnitCheck = 0;
    std::uint8_t LoginRequiredToPrint = 0;
    std::uint8_t LumbrosaOrderNumberRequired = 0;
    std::uint8_t AllowHideSpeed = 0;
    std::uint8_t DisablePressureRollRequest = 0;
    std::uint8_t AllowDisableWasherWhilePrinting = 0;
    std::uint8_t WasherMovingBlade = 0;
    std::uint8_t BeltAirBlade = 0;
    std::uint8_t SafetyPLCvers = 0;
    std::uint8_t AutomaticLogout = 0;
    std::uint8_t AutomaticLogoutTimeout = 0;  // minutes
};
extern OptionsValues OptionsParms;

// The widener's choices on a model: "E+L Widener" only on models 12 and 13.
const char* const* WidenerChoices(int model);

std::span<const ParmRow> OptionsRows();
