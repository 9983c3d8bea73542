#pragma once
// The machine's error texts that belong to no single driver, and the buttons an error's flags offer.
#include <cstdint>
#include <string>
#include <vector>

class QVFparm;

// Network, RIP-protocol and printhead errors; registered once when the application starts.
void RegisterSystemErrors();
// Motion, capping, wiper, carriage, pressure-unit, ink-supply, dryer, IR, roll and fold errors; registered each
// time the machine controller is prepared (a second registration replaces the rows in place).
void RegisterMachineErrors();

// Flag bits of an error row, as the main panel's error box reads them.
namespace error_flags {
constexpr std::int32_t Retry = 1;
constexpr std::int32_t Restart = 2;
constexpr std::int32_t PowerOff = 4;
constexpr std::int32_t Ignore = 8;        // never shown
constexpr std::int32_t Maintenance = 16;
constexpr std::int32_t Continue = 32;
constexpr std::int32_t Filtered = 64;     // not shown; the machine leaves remote mode
constexpr std::int32_t RestartApp = 128;
constexpr std::int32_t Reset = 256;
constexpr std::int32_t Reinit = 512;
constexpr std::int32_t Recovery = 1024;
constexpr std::int32_t HeadsDiagnostic = 2048;
constexpr std::int32_t HexValues = 0x10000;
// What a row registered without flags is shown with.
constexpr std::int32_t Default = Restart | Maintenance;
}  // namespace error_flags

// The flags an error is shown with (a row without flags gets the default pair).
std::int32_t EffectiveErrorFlags(std::int32_t flags);
// One button text per set bit, in bit order; bits without a button (ignore, filtered, hexadecimal) add none.
std::vector<std::string> ErrorButtonTexts(std::int32_t flags);
// Whether the error box is not shown at all for these flags.
bool ErrorIsHidden(std::int32_t flags);

// True when the current value of each parameter is not 0 (a value that is not a number counts as set).
bool QVFparm_BothNonZero(const QVFparm& first, const QVFparm& second);
