#pragma once
// Fixed data of the Lexium 32 drive: error and warning texts, motor codes, SDO parameter lists.
#include <cstdint>

struct SDO_DICT_ROW;

namespace lxm32 {

struct DriveError {
    std::uint16_t code;
    const char* text;  // "$u|" and the drive's description
    std::int32_t flags;
};

// Number of drive error rows (every code the drive reports).
int DriveErrorCount();
// Row i of the drive error table in table order, i < DriveErrorCount().
DriveError DriveErrorAt(int i);
// The row of a code; null text when the drive error table has none.
DriveError FindDriveError(std::uint16_t code);

// Text of the first warning row whose mask meets the warning word; null when none does.
const char* WarningText(std::uint32_t word);

// Motor type name of a motor code (0x300D:02); empty when unknown.
const char* MotorTypeName(std::uint32_t code);

// SDO parameter lists for the configuration dumps (rows ended by index 0).
const SDO_DICT_ROW* CommonParameters();
const SDO_DICT_ROW* IoParametersM();
const SDO_DICT_ROW* EncoderParametersM();
const SDO_DICT_ROW* IomParametersM();
const SDO_DICT_ROW* MotorParameters();

}  // namespace lxm32
