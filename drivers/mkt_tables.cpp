/*
 * Holds the drive's error and parameter tables as constants and hands them out by index, by code
 * or as a terminated list. Alarm-word bits and emergency codes share one table and one search,
 * which works because the bit rows use 1 to 32 and the lowest emergency code is 0x2200. Error rows
 * are returned as copies, and a failed lookup is marked by a null text instead of an error. The
 * parameter list is returned as a pointer to static data that stays valid for the whole run.
 */
#include "drivers/mkt_tables.h"

#include "automation/qvfdrv.h"

namespace mkt {

namespace {

// Bit rows are numbered one above their bit: code 3 stands for bit 2, mask 0x00000004. Codes must
// stay unique, because the search returns the first match. Only 0x3200 is marked as a warning, and
// only 0xFF09 carries flags of its own.
constexpr DriveError kErrors[] = {
    {1, "$u|bit 0: unknown", 0, false},
    {2, "$u|bit 1: unknown", 0, false},
    {3, "$u|In-rush bus alarm", 0, false},
    {4, "$u|Auxiliary voltage alarm", 0, false},
    {5, "$u|bit 4: unknown", 0, false},
    {6, "$u|STO alarm", 0, false},
    {7, "$u|Flash alarm 6", 0, false},
    {8, "$u|Flash alarm 7", 0, false},
    {9, "$u|bit 8: unknown", 0, false},
    {10, "$u|CanBus alarm", 0, false},
    {11, "$u|bit 10: unknown", 0, false},
    {12, "$u|EtherCat alarm", 0, false},
    {13, "$u|bit 12: unknown", 0, false},
    {14, "$u|bit 13: unknown", 0, false},
    {15, "$u|Unsuported Operation alarm", 0, false},
    {16, "$u|Speed Following Error alarm", 0, false},
    {17, "$u|Eeprom alarm", 0, false},
    {18, "$u|Overcurrent alarm", 0, false},
    {19, "$u|Drive temperature alarm", 0, false},
    {20, "$u|bit 19: unknown", 0, false},
    {21, "$u|Encoder alarm", 0, false},
    {22, "$u|I2t drive alarm", 0, false},
    {23, "$u|Motor temperature alarm", 0, false},
    {24, "$u|bit 23: unknown", 0, false},
    {25, "$u|Min voltage alarm", 0, false},
    {26, "$u|bit 25: unknown", 0, false},
    {27, "$u|bit 26: unknown", 0, false},
    {28, "$u|bit 27: unknown", 0, false},
    {29, "$u|Overvoltage alarm", 0, false},
    {30, "$u|Following error alarm", 0, false},
    {31, "$u|Limit switch alarm", 0, false},
    {32, "$u|bit 31: unknown", 0, false},
    {0x2200, "$u|Brake overcurrent", 0, false},
    {0x2310, "$u|Overcurrent", 0, false},
    {0x2300, "$u|I2t drive", 0, false},
    {0x3000, "$u|Regenerative resistance", 0, false},
    {0x3001, "$u|Pre-alarm recovery", 0, false},
    {0x3002, "$u|In-rush bus", 0, false},
    {0x3003, "$u|Auxiliary voltage", 0, false},
    {0x3200, "$u|Power voltage out of range", 0, true},
    {0x4200, "$u|Drive temperature", 0, false},
    {0x4201, "$u|Motor temperature", 0, false},
    {0x4202, "$u|PCB temperature", 0, false},
    {0x5520, "$u|Flash alarm", 0, false},
    {0x5530, "$u|Eeprom alarm", 0, false},
    {0x6320, "$u|Parameter out of range", 0, false},
    {0x7000, "$u|Mechanical brake", 0, false},
    {0x7300, "$u|Hall alarm", 0, false},
    {0x7303, "$u|Resolver temperature", 0, false},
    {0x7305, "$u|Encoder alarm", 0, false},
    {0x8000, "$u|Limit switch", 0, false},
    {0x8130, "$u|CanBus alarm", 0, false},
    {0x8611, "$u|Following error", 0, false},
    {0xFF00, "$u|Homing error", 0, false},
    {0xFF07, "$u|Nstop alarm", 0, false},
    {0xFF08, "$u|Pstop alarm", 0, false},
    {0xFF09, "$u|Power requested while STO active", 0x20, false},
};

// The closing row with index 0 must stay last, since it is the only end mark a reader gets. The
// rows are not in index order (0x30B0 comes before 0x3080), so don't search them as if sorted.
constexpr SDO_DICT_ROW kParameters[] = {
    {0x3014, 0, "Drive parameter 0x3014"},
    {0x3017, 0, "Drive parameter 0x3017"},
    {0x3018, 0, "Drive parameter 0x3018"},
    {0x3019, 0, "Drive parameter 0x3019"},
    {0x301A, 0, "Drive parameter 0x301A"},
    {0x301B, 0, "Drive parameter 0x301B"},
    {0x301F, 0, "Drive parameter 0x301F"},
    {0x3026, 0, "Drive parameter 0x3026"},
    {0x3027, 0, "Drive parameter 0x3027"},
    {0x3029, 0, "Drive parameter 0x3029"},
    {0x302A, 0, "[PosErr] max allowed positioning error"},
    {0x302C, 0, "Drive parameter 0x302C"},
    {0x3045, 0, "Drive parameter 0x3045"},
    {0x3046, 0, "Drive parameter 0x3046"},
    {0x3047, 0, "Drive parameter 0x3047"},
    {0x3049, 0, "Drive parameter 0x3049"},
    {0x304A, 0, "Drive parameter 0x304A"},
    {0x3057, 0, "Drive parameter 0x3057"},
    {0x3068, 0, "Drive parameter 0x3068"},
    {0x30B0, 0, "Drive parameter 0x30B0"},
    {0x3080, 0, "Drive parameter 0x3080"},
    {0x3081, 0, "Drive parameter 0x3081"},
    {0x307D, 0, "Drive parameter 0x307D"},
    {0x6007, 0, "Abort connection option code"},
    {0x605A, 0, "Quick stop option code"},
    {0x605B, 0, "Shutdown option code"},
    {0x605C, 0, "Disable operation option code"},
    {0x605D, 0, "Halt option code"},
    {0x607E, 0, "Polarity"},
    {0x6067, 0, "Position window"},
    {0x6068, 0, "Position window time"},
    {0x6098, 0, "Homing method"},
    {0, 0, nullptr},
};

}  // namespace

int DriveErrorCount() { return static_cast<int>(sizeof kErrors / sizeof kErrors[0]); }

// Positions count from 0, so DriveErrorAt(0) is the row with code 1. A negative or too large index
// gives code 0 with a null text and does not read outside the table.
DriveError DriveErrorAt(int i) { return i >= 0 && i < DriveErrorCount() ? kErrors[i] : DriveError{0, nullptr, 0, false}; }

DriveError FindDriveError(std::uint16_t code) {
    for (const DriveError& e : kErrors)
        if (e.code == code) return e;
    // An unknown code is handed back in the row, so the caller can still report the number, but
    // must test the text for null before using it.
    return {code, nullptr, 0, false};
}

const SDO_DICT_ROW* Parameters() { return kParameters; }

}  // namespace mkt
