#pragma once
// The Settings group ("Settings.par"): the variables its keys keep up to date and its rows.
#include <cstdint>
#include <span>

#include "app/parameters/parameter_table.h"

struct SettingsValues {
    char PrinterName[QVFparm::kTextSize] = {};
    char NetworkAddress[QVFparm::kTextSize] = {};
    char NetworkSubNetMask[QVFparm::kTextSize] = {};
    char NetworkGateway[QVFparm::kTextSize] = {};
    char LanguageString[QVFparm::kTextSize] = {};
    std::uint8_t LeftInfoPane = 0;
    std::uint8_t ShowMediaCounter = 0;
    std::uint16_t EndOfPrintFeeding = 0;  // mm
    std::uint8_t ShowSpeedInSquareMeters = 0;
    std::uint8_t ActiveHeadsRows = 0;
    std::uint8_t CarriageSpeedLimit = 0;  // percent
    std::int16_t CarriageCleaningHeight = 0;
    std::uint8_t CarriageRaiseZOnJobEnd = 0;
    std::int32_t CarriageXOverRunMMstart = 0;
    std::int32_t CarriageXOverRunMMend = 0;
    std::uint32_t HeadsHeaterTimeout = 0;  // minutes
    std::uint32_t HeadsElapsedFromOn = 0;
    std::int16_t BeltShadedPassSize = 0;
    std::uint16_t BeltVuzurUvizOffset = 0;
    std::uint8_t BeltHeaterPower = 0;
    std::uint8_t BeltDryerPower = 0;
    std::int32_t BeltExtractionCompensation = 0;
    std::int16_t BeltPressureRollTimeout = 0;
    std::int32_t BeltWasherTimeout = 0;  // s
    std::int16_t BeltHeatersTimeout = 0;
    std::int16_t BeltWasherOverrun = 0;
    std::uint8_t BeltIRpower = 0;
    std::uint8_t BeltDryerTemperature = 0;
    std::uint8_t VacuumPlatePower = 0;
    std::int32_t UnwinderNearEndDiameter = 0;
    std::uint8_t EventLogEnableLog = 0;
    std::uint8_t EventLogRequestPowerOffReason = 0;
    std::uint8_t EventLogCreateIdlePrintJob = 0;
    std::uint8_t EventLogRemoteModeTimeout = 0;
    std::int16_t EventLogMinimumPauseTime = 0;
    std::int32_t PowerDownIdleTimeout = 0;
    std::uint8_t EnableInkDustExauster = 0;
    std::uint8_t DisablePrintjobList = 0;
    std::uint8_t WasherWaterFlow = 0;
    std::uint8_t WasherBrushSpeed = 0;
    std::int32_t WasherBladeCleaningFrequency = 0;
    std::uint8_t BeltStaticBarsTimeout = 0;  // s
};
extern SettingsValues SettingsParms;

// The characters a printer name may not hold (the pound and section signs as characters).
constexpr const char* kPrinterNameForbidden = "|\\\"!\u00a3$%&/?^'*\u00a7:,;<>";
// The machine's own address on the machine network until one is set.
constexpr const char* kDefaultMachineAddress = "192.168.10.100";

// The group's rows in declaration order, without its last key ...
std::span<const ParmRow> SettingsRows();
// ... which is declared at the end of the sequence.
std::span<const ParmRow> SettingsLastRows();
