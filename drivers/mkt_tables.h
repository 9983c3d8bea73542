#pragma once
// Fixed data of the Axor MKT drive: its error rows (alarm-word bits and emergency codes) and the parameters
// of its configuration dump.
#include <cstdint>

struct SDO_DICT_ROW;

namespace mkt {

struct DriveError {
    std::uint16_t code;  // 1-32: bit code-1 of the alarm word; otherwise an emergency code
    const char* text;    // "$u|" and the drive's description
    std::int32_t flags;  // 0: the registry default
    bool warning;        // texted as a warning, raised only while the drive is enabled
};

int DriveErrorCount();
DriveError DriveErrorAt(int i);
// The row of a code; null text when there is none.
DriveError FindDriveError(std::uint16_t code);

// The parameters of the configuration dump ("ccr"), ended by index 0.
const SDO_DICT_ROW* Parameters();

}  // namespace mkt
