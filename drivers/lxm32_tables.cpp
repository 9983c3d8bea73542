/*
 * Turns compact constant tables into the lookups and lists that callers of the lxm32 namespace
 * use. Error codes and SDO parameters are stored as inclusive ranges and expanded on first use
 * into flat tables that then live until the program ends, while warnings and motor codes are
 * searched directly in their constant arrays. The error functions share one expanded table through
 * rows(), and each parameter list has its own table inside its own instance of expand(). No set-up
 * call is needed, because whichever call comes first builds the table it needs. Texts are handed
 * out as pointers to static storage, so callers must not free them.
 */
#include "drivers/lxm32_tables.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "automation/qvfdrv.h"

namespace {

// One run of consecutive codes that share a text and flags. rows() turns it into one DriveError
// per code, so a range saves repeating the text and is never seen by callers.
struct ErrorRange {
    // Both ends are included, and a single code has first equal to last. For example, 0x110A to
    // 0x110B gives two rows. A range with first above last would give none.
    std::uint16_t first, last;
    // The "$u|" prefix is part of the string and reaches the caller unchanged. The rows of a range
    // all point at the same literal.
    const char* text;
    // Copied as is into each row of the range. In this table only the two limit switch codes,
    // 0xA302 and 0xA303, carry a value other than 0.
    std::int32_t flags;
};

// The drive's error codes in the drive's own order; consecutive codes of one kind share a description.
constexpr ErrorRange kErrors[] = {
    {0x1100, 0x1100, "$u|Parameter out of permissible value range", 0},
    {0x1101, 0x1101, "$u|Parameter does not exist", 0},
    {0x1102, 0x1102, "$u|Parameter does not exist", 0},
    {0x1103, 0x1103, "$u|Parameter write not permissible (read only)", 0},
    {0x1104, 0x1104, "$u|Write permission for parameter only with power stage disabled", 0},
    {0x1106, 0x1106, "$u|Commissioning software connected", 0},
    {0x110A, 0x110B, "$u|Parameter settings inconsistent", 0},
    {0x111E, 0x1125, "$u|Parameter settings inconsistent", 0},
    {0x1300, 0x1300, "$u|Safety function STO activated (STO_A, STO_B)", 0},
    {0x1301, 0x1301, "$u|STO_A and STO_B different level", 0},
    {0x1302, 0x1302, "$u|Safety function STO activated while power stage enabled", 0},
    {0x1311, 0x1312, "$u|Safety function: configuration not permitted", 0},
    {0x1501, 0x1501, "$u|Quick Stop triggered via signal input", 0},
    {0x1502, 0x1502, "$u|Quick Stop triggered via commissioning tool", 0},
    {0x1503, 0x1503, "$u|Quick Stop triggered via fieldbus", 0},
    {0x1621, 0x1621, "$u|Firmware of option module incompatible", 0},
    {0x1A00, 0x1A01, "$u|System error: parameter memory", 0},
    {0x1A03, 0x1A03, "$u|System error: parameter memory", 0},
    {0x1B00, 0x1B00, "$u|Electronic gear or position capture configuration error", 0},
    {0x1B02, 0x1B02, "$u|Electronic gear or position capture configuration error", 0},
    {0x1B04, 0x1B0E, "$u|Electronic gear or position capture configuration error", 0},
    {0x2300, 0x2300, "$u|Power stage overcurrent", 0},
    {0x2301, 0x2301, "$u|Braking resistor overcurrent", 0},
    {0x3100, 0x3100, "$u|Missing mains supply phase", 0},
    {0x3200, 0x3200, "$u|DC bus overvoltage", 0},
    {0x3201, 0x3201, "$u|DC bus undervoltage (switch-off threshold)", 0},
    {0x3202, 0x3202, "$u|DC bus undervoltage (Quick Stop threshold)", 0},
    {0x3206, 0x3206, "$u|DC bus undervoltage, missing mains supply", 0},
    {0x3300, 0x3300, "$u|Mains voltage does not match the motor", 0},
    {0x4100, 0x4100, "$u|Power stage overtemperature", 0},
    {0x4101, 0x4101, "$u|Power stage overtemperature warning", 0},
    {0x4102, 0x4102, "$u|Power stage overload (I2t)", 0},
    {0x4200, 0x4200, "$u|Device overtemperature", 0},
    {0x4300, 0x4300, "$u|Motor overtemperature", 0},
    {0x4301, 0x4304, "$u|Drive error", 0},
    {0x4402, 0x4402, "$u|Braking resistor overload (I2t > 100%)", 0},
    {0x4403, 0x4403, "$u|Braking resistor overload warning", 0},
    {0x5102, 0x5102, "$u|Error at motor encoder connection", 0},
    {0x5200, 0x5204, "$u|Error at motor encoder connection", 0},
    {0x5206, 0x5207, "$u|Error at motor encoder connection", 0},
    {0x5302, 0x5302, "$u|Commissioning interface error", 0},
    {0x5430, 0x5439, "$u|System error: power stage or internal communication", 0},
    {0x543B, 0x543B, "$u|System error: power stage or internal communication", 0},
    {0x543E, 0x543F, "$u|System error: power stage or internal communication", 0},
    {0x5441, 0x544F, "$u|System error: power stage or internal communication", 0},
    {0x5451, 0x5457, "$u|System error: power stage or internal communication", 0},
    {0x5462, 0x5462, "$u|System error: power stage or internal communication", 0},
    {0x5500, 0x5506, "$u|System error: non-volatile memory", 0},
    {0x5600, 0x5600, "$u|Motor phase connection error", 0},
    {0x5603, 0x5603, "$u|Motor phase connection error", 0},
    {0x6102, 0x610A, "$u|System error: internal software", 0},
    {0x610D, 0x610F, "$u|System error: internal software", 0},
    {0x6111, 0x6115, "$u|System error: internal software", 0},
    {0x7100, 0x7100, "$u|Motor data or power stage data error", 0},
    {0x7110, 0x7112, "$u|Motor data or power stage data error", 0},
    {0x7114, 0x7114, "$u|Motor data or power stage data error", 0},
    {0x7120, 0x7122, "$u|Motor data or power stage data error", 0},
    {0x7124, 0x7125, "$u|Motor data or power stage data error", 0},
    {0x7129, 0x7129, "$u|Motor data or power stage data error", 0},
    {0x712C, 0x712D, "$u|Motor data or power stage data error", 0},
    {0x712F, 0x712F, "$u|Motor data or power stage data error", 0},
    {0x7132, 0x713A, "$u|Motor data or power stage data error", 0},
    {0x7200, 0x7200, "$u|Calibration of analog input failed", 0},
    {0x7320, 0x7321, "$u|Encoder error", 0},
    {0x7327, 0x7329, "$u|Encoder error", 0},
    {0x7330, 0x7331, "$u|Encoder error", 0},
    {0x7335, 0x7335, "$u|Encoder error", 0},
    {0x733F, 0x734D, "$u|Encoder error", 0},
    {0x7601, 0x760A, "$u|Option module or second encoder error", 0},
    {0x760C, 0x7629, "$u|Option module or second encoder error", 0},
    {0x7701, 0x770A, "$u|Braking resistor or holding brake error", 0},
    {0x7900, 0x7901, "$u|Encoder module error", 0},
    {0x7903, 0x7906, "$u|Encoder module error", 0},
    {0x7A05, 0x7A13, "$u|Safety module error", 0},
    {0x8110, 0x8110, "$u|CANopen: communication error", 0},
    {0x8120, 0x8120, "$u|CANopen: communication error", 0},
    {0x8130, 0x8131, "$u|CANopen: communication error", 0},
    {0x8140, 0x8142, "$u|CANopen: communication error", 0},
    {0x8281, 0x8284, "$u|Fieldbus module error", 0},
    {0x8291, 0x8294, "$u|Fieldbus module error", 0},
    {0x82A0, 0x82A1, "$u|Fieldbus module error", 0},
    {0x82B1, 0x82B2, "$u|Fieldbus module error", 0},
    {0xA060, 0xA061, "$u|Calculated velocity or acceleration too high", 0},
    {0xA065, 0xA069, "$u|Calculated velocity or acceleration too high", 0},
    {0xA06B, 0xA06B, "$u|Calculated velocity or acceleration too high", 0},
    {0xA300, 0xA300, "$u|Braking after Halt request still active", 0},
    {0xA301, 0xA301, "$u|Drive in operating state Quick Stop Active", 0},
    {0xA302, 0xA302, "$u|Positive limit switch reached", 0x20},
    {0xA303, 0xA303, "$u|Negative limit switch reached", 0x20},
    {0xA304, 0xA304, "$u|Reference switch not found", 0},
    {0xA305, 0xA305, "$u|Power stage cannot be enabled in this operating state", 0},
    {0xA306, 0xA306, "$u|Power stage switched off by user command", 0},
    {0xA307, 0xA307, "$u|Interruption by internal software stop", 0},
    {0xA308, 0xA308, "$u|Drive in operating state Fault", 0},
    {0xA309, 0xA309, "$u|Drive not in operating state Operation Enabled", 0},
    {0xA310, 0xA31F, "$u|Operating mode or motion error", 0},
    {0xA320, 0xA320, "$u|Following error", 0},
    {0xA321, 0xA323, "$u|Operating mode or motion error", 0},
    {0xA324, 0xA324, "$u|Error during homing", 0},
    {0xA325, 0xA326, "$u|Operating mode or motion error", 0},
    {0xA329, 0xA330, "$u|Operating mode or motion error", 0},
    {0xA332, 0xA332, "$u|Jog error", 0},
    {0xA333, 0xA334, "$u|Operating mode or motion error", 0},
    {0xA336, 0xA33A, "$u|Operating mode or motion error", 0},
    {0xA33C, 0xA344, "$u|Operating mode or motion error", 0},
    {0xA347, 0xA35B, "$u|Operating mode or motion error", 0},
    {0xB100, 0xB100, "$u|Modbus: communication error", 0},
    {0xB101, 0xB108, "$u|Modbus: communication error", 0},
    {0xB120, 0xB124, "$u|Modbus: communication error", 0},
    {0xB400, 0xB400, "$u|CANopen: NMT reset with power stage enabled", 0},
    {0xB401, 0xB401, "$u|CANopen: NMT stop with power stage enabled", 0},
    {0xB402, 0xB402, "$u|CANopen: heartbeat or life guard error", 0},
    {0xB403, 0xB407, "$u|CANopen: communication error", 0},
    {0xB700, 0xB700, "$u|Drive Profile Lexium: wrong mapping", 0},
    {0xB702, 0xB702, "$u|Drive Profile Lexium: mode not supported", 0},
};

// The local static is filled by the lambda on the first call, and C++ makes other threads that
// arrive meanwhile wait for it to finish. Afterwards the table is only read, so the returned
// reference stays valid and needs no lock. Row order follows kErrors, which means that inserting a
// range shifts the index of the rows behind it in DriveErrorAt.
const std::vector<lxm32::DriveError>& rows() {
    static const std::vector<lxm32::DriveError> table = [] {
        std::vector<lxm32::DriveError> t;
        // The counter is wider than the 16-bit bounds on purpose: with a 16-bit counter, a range
        // ending at 0xFFFF would wrap to 0 and never finish. The cast back loses nothing, since c
        // does not exceed r.last inside the loop.
        for (const ErrorRange& r : kErrors)
            for (unsigned c = r.first; c <= r.last; ++c) t.push_back({static_cast<std::uint16_t>(c), r.text, r.flags});
        return t;
    }();
    return table;
}

// Pairs a bit of the warning word with its text. Unlike the error texts, these have no "$u|"
// prefix.
struct Warning {
    std::uint32_t mask;
    const char* text;
};
// The order is a priority, because WarningText stops at the first match. The masks are single bits
// in rising order, so the lowest listed bit wins. Moving a row changes which text is shown when
// several bits are set.
constexpr Warning kWarnings[] = {
    {0x4, "Out of range"},
    {0x10, "Active operating mode"},
    {0x100, "Following warning limit reached"},
    {0x400, "Inputs STO_A and/or STO_B"},
    {0x2000, "Low DC bus or phase missing"},
    {0x10000, "Integrated encoder failure"},
    {0x20000, "High motor temperature"},
    {0x40000, "High power stage temperature"},
    {0x200000, "Optional fieldbus module"},
    {0x400000, "Optional encoder module"},
    {0x800000, "Optional safety module"},
    {0x20000000, "Braking resistor overload"},
    {0x40000000, "Power stage overload"},
    {0x80000000, "Motor overload"},
};

// The codes are above 15 million, so they need the 32-bit field and would be cut off in 16 bits.
struct Motor {
    std::uint32_t code;
    const char* name;
};
constexpr Motor kMotors[] = {
    {15723101, "BMI0703P16A"},
    {15732101, "BMI1002P16A"},
    {15632101, "BMI1002P32A"},
};

// Parameter list rows: (index, first sub, last sub, label of the first sub or null).
struct ParameterRange {
    // Must not be 0 in a list, because expand() ends its output with a row of index 0 and readers
    // would stop there.
    std::uint16_t index;
    // Inclusive bounds. Objects such as 0x605D use 0 for both, which still yields one row, with
    // subindex 0.
    std::uint8_t first, last;
    // Applies to the first subindex only. The named entries here all cover a single subindex; if
    // one were widened, its further rows would get generated labels.
    const char* label;
};

// Kept in rising order of index and subindex, and the expanded rows come out in that same order.
constexpr ParameterRange kCommon[] = {
    {0x3005, 0x05, 0x0B, nullptr}, {0x3005, 0x0F, 0x13, nullptr}, {0x3005, 0x20, 0x23, nullptr},
    {0x3005, 0x34, 0x34, nullptr}, {0x3006, 0x06, 0x06, "ScalePOSapply"}, {0x3006, 0x07, 0x07, "ScalePOSdenom"},
    {0x3006, 0x08, 0x08, "ScalePOSnum"}, {0x3006, 0x0C, 0x0C, nullptr}, {0x3006, 0x0D, 0x0D, "RAMP_v_jerk"},
    {0x3006, 0x0E, 0x10, nullptr}, {0x3006, 0x12, 0x12, nullptr}, {0x3006, 0x14, 0x1E, nullptr},
    {0x3006, 0x21, 0x2E, nullptr}, {0x3006, 0x30, 0x31, nullptr}, {0x3006, 0x38, 0x3C, nullptr},
    {0x3006, 0x3E, 0x3F, nullptr}, {0x3006, 0x40, 0x40, "MON_p_win_usr"}, {0x3006, 0x41, 0x42, nullptr},
    {0x3006, 0x44, 0x44, nullptr}, {0x3007, 0x01, 0x01, "IOfunct_DI0"}, {0x3007, 0x02, 0x02, "IOfunct_DI1"},
    {0x3007, 0x03, 0x03, "IOfunct_DI2"}, {0x3007, 0x04, 0x04, "IOfunct_DI3"}, {0x3007, 0x09, 0x0A, nullptr},
    {0x3008, 0x0A, 0x0A, nullptr}, {0x3008, 0x11, 0x11, "IO_DQ_set"}, {0x3008, 0x20, 0x23, nullptr},
    {0x300B, 0x06, 0x07, nullptr}, {0x300B, 0x10, 0x11, nullptr}, {0x3011, 0x05, 0x06, nullptr},
    {0x3011, 0x08, 0x0A, nullptr}, {0x3011, 0x0C, 0x0C, "CTRL_I_max"}, {0x3011, 0x0D, 0x10, nullptr},
    {0x3011, 0x14, 0x16, nullptr}, {0x3011, 0x18, 0x1D, nullptr}, {0x3011, 0x22, 0x25, nullptr},
    {0x3012, 0x01, 0x06, nullptr}, {0x3012, 0x08, 0x10, nullptr}, {0x3013, 0x01, 0x06, nullptr},
    {0x3013, 0x08, 0x10, nullptr}, {0x301B, 0x06, 0x07, nullptr}, {0x301B, 0x0C, 0x10, nullptr},
    {0x301B, 0x13, 0x13, nullptr}, {0x301B, 0x16, 0x16, nullptr}, {0x301B, 0x18, 0x18, nullptr},
    {0x301B, 0x1E, 0x1F, nullptr}, {0x301B, 0x21, 0x22, nullptr}, {0x301B, 0x2C, 0x2D, nullptr},
    {0x301B, 0x35, 0x35, nullptr}, {0x301E, 0x15, 0x15, nullptr}, {0x301E, 0x1B, 0x1B, nullptr},
    {0x3022, 0x04, 0x05, nullptr}, {0x3023, 0x07, 0x07, nullptr}, {0x3023, 0x09, 0x09, nullptr},
    {0x3028, 0x04, 0x07, nullptr}, {0x3028, 0x0A, 0x0A, nullptr}, {0x3028, 0x0B, 0x0B, "HMp_setP"},
    {0x3028, 0x0D, 0x0D, nullptr}, {0x302E, 0x03, 0x03, nullptr}, {0x302E, 0x0A, 0x0A, nullptr},
    {0x303B, 0x06, 0x09, nullptr}, {0x605D, 0, 0, "HaltOption"}, {0x6065, 0, 0, "MON_p_dif_allow"},
    {0x6067, 0, 0, "MON_p_win"}, {0x6068, 0, 0, "MON_p_winTime"}, {0x606D, 0, 0, "MON_v_win"},
    {0x606E, 0, 0, "MON_v_winTime"}, {0x6071, 0, 0, "PTtq_target"}, {0x607A, 0, 0, "PPp_target"},
    {0x607D, 0x01, 0x01, "MON_swLimN"}, {0x607D, 0x02, 0x02, "MON_swLimP"}, {0x607F, 0, 0, "CTRL_v_max"},
    {0x6081, 0, 0, "PPv_target"}, {0x6083, 0, 0, "RAMP_v_acc"}, {0x6084, 0, 0, "RAMP_v_dec"},
    {0x6087, 0, 0, "RAMP_tq_slope"}, {0x6098, 0, 0, "HMmethod"}, {0x6099, 0x01, 0x01, "HMv"},
    {0x6099, 0x02, 0x02, "HMv_out"},
};
// Fills gaps that kCommon leaves in 0x3007 and 0x3008, such as subindexes 0x05 and 0x06 after its
// 0x01 to 0x04. The two lists share no object, so using both reads nothing twice.
constexpr ParameterRange kIoM[] = {
    {0x3007, 0x05, 0x05, "IOfunct_DI4"}, {0x3007, 0x06, 0x06, "IOfunct_DI5"}, {0x3007, 0x0B, 0x0B, "IOfunct_DQ2"},
    {0x3008, 0x24, 0x25, nullptr},
};
// Not sorted: subindex 0x03 of 0x3050 comes before 0x01 and 0x02, and expand() keeps it that way.
// The two 0x3005 entries lie in gaps of the kCommon ranges.
constexpr ParameterRange kEncoderM[] = {
    {0x3050, 0x03, 0x03, nullptr}, {0x3050, 0x01, 0x02, nullptr}, {0x3050, 0x05, 0x08, nullptr},
    {0x3050, 0x0E, 0x0E, nullptr}, {0x3005, 0x0D, 0x0D, nullptr}, {0x3005, 0x25, 0x25, nullptr},
};
// The order is deliberate data too, with 0x0E ahead of 0x0B and 0x09. Sorting the entries or
// merging neighbours would reorder the rows that callers walk through.
constexpr ParameterRange kIomM[] = {
    {0x304F, 0x0E, 0x0E, nullptr}, {0x304F, 0x0B, 0x0B, nullptr}, {0x304F, 0x09, 0x09, nullptr},
    {0x304F, 0x10, 0x10, nullptr}, {0x304F, 0x0F, 0x0F, nullptr}, {0x304F, 0x11, 0x12, nullptr},
    {0x304F, 0x02, 0x02, nullptr}, {0x304F, 0x13, 0x13, nullptr}, {0x304F, 0x0C, 0x0C, nullptr},
    {0x304F, 0x0A, 0x0A, nullptr}, {0x304F, 0x15, 0x15, nullptr}, {0x304F, 0x14, 0x14, nullptr},
    {0x304F, 0x16, 0x18, nullptr}, {0x304F, 0x20, 0x20, nullptr}, {0x304F, 0x1F, 0x1F, nullptr},
    {0x304F, 0x22, 0x22, nullptr}, {0x304F, 0x21, 0x21, nullptr}, {0x304F, 0x23, 0x23, nullptr},
    {0x304F, 0x2C, 0x2C, nullptr}, {0x304F, 0x2B, 0x2B, nullptr}, {0x304F, 0x2D, 0x2D, nullptr},
    {0x304F, 0x40, 0x43, nullptr}, {0x304F, 0x50, 0x53, nullptr}, {0x304F, 0x5A, 0x5B, nullptr},
};
// Parameter ranges, not to be confused with kMotors, which maps motor codes to type names. Object
// 0x305C appears in two places, and its rows are likewise split in the result.
constexpr ParameterRange kMotor[] = {
    {0x305B, 0x02, 0x02, nullptr}, {0x305B, 0x17, 0x17, nullptr}, {0x305C, 0x01, 0x03, nullptr},
    {0x305D, 0x01, 0x08, nullptr}, {0x305D, 0x0E, 0x19, nullptr}, {0x305E, 0x01, 0x01, nullptr},
    {0x305F, 0x01, 0x02, nullptr}, {0x305C, 0x18, 0x18, nullptr}, {0x305C, 0x06, 0x07, nullptr},
    {0x3060, 0x04, 0x04, nullptr},
};

// Expands a parameter list once; labels the drive gives no name here are its object address.
template <const auto& ranges>
const SDO_DICT_ROW* expand() {
    // The array is a template argument, so these statics exist once per list. Building one list
    // neither blocks nor alters another.
    static std::mutex mutex;
    // A deque, because adding at its end leaves existing strings where they are. In a vector,
    // growth would move the strings, and label pointers already stored in the table could dangle.
    static std::deque<std::string> labels;
    static std::vector<SDO_DICT_ROW> table;
    // Taken before the emptiness test, so that two threads making the first call cannot both fill
    // the table or see it half filled.
    std::lock_guard lock(mutex);
    // Emptiness marks a list not yet built. The end row makes a finished table non-empty even for
    // a list without entries.
    if (table.empty()) {
        for (const ParameterRange& r : ranges) {
            // The wider counter lets a range end at 0xFF, where an 8-bit one would wrap and loop
            // forever.
            for (unsigned s = r.first; s <= r.last; ++s) {
                const char* label = s == r.first ? r.label : nullptr;
                if (!label) {
                    // A label takes 9 bytes with its terminator: P, four hex digits, an underscore
                    // and two hex digits. The 16-bit index and 8-bit subindex cannot need more
                    // digits.
                    char text[16];
                    // The entry {0x3005, 0x05, 0x0B} thus gives seven labels, P3005_05 to
                    // P3005_0B.
                    std::snprintf(text, sizeof text, "P%04X_%02X", r.index, s);
                    labels.emplace_back(text);
                    // Must point into the stored string, not at text, which goes out of scope at
                    // the end of this block.
                    label = labels.back().c_str();
                }
                table.push_back({r.index, static_cast<std::uint8_t>(s), label});
            }
        }
        // The end mark goes in last. Readers have to test the index, not the subindex, since real
        // rows such as 0x605D have subindex 0.
        table.push_back({0, 0, nullptr});
    }
    // Taken only after the last push_back, because growth can move the rows. Later calls add
    // nothing, so the pointer stays valid after the lock is released and is the same on each call.
    return table.data();
}

}  // namespace

namespace lxm32 {

int DriveErrorCount() { return static_cast<int>(rows().size()); }
// at() checks the range and throws std::out_of_range. A negative i becomes a huge unsigned value
// in the cast and is rejected the same way. The row is returned as a copy.
DriveError DriveErrorAt(int i) { return rows().at(static_cast<std::size_t>(i)); }

DriveError FindDriveError(std::uint16_t code) {
    // A linear search is enough for a match to be unique, as the ranges in kErrors do not overlap.
    for (const DriveError& e : rows())
        if (e.code == code) return e;
    // The unknown code is passed back for display. Callers must test text, not flags, because most
    // known errors have flags 0 as well.
    return {code, nullptr, 0};
}

// For the word 0x410 both 0x10 and 0x400 match, and the result is "Active operating mode". Bits
// without a row are ignored, so 0x1 alone gives null, as does 0.
const char* WarningText(std::uint32_t word) {
    for (const Warning& w : kWarnings)
        if (w.mask & word) return w.text;
    return nullptr;
}

const char* MotorTypeName(std::uint32_t code) {
    for (const Motor& m : kMotors)
        if (m.code == code) return m.name;
    // An empty string rather than null, unlike WarningText, so the result can be printed without a
    // null check.
    return "";
}

// Each of these five functions names a different array and so gets its own instance of expand().
// The first call does the building; later ones cost a lock and a test. The rows belong to this
// module and stay valid between calls.
const SDO_DICT_ROW* CommonParameters() { return expand<kCommon>(); }
const SDO_DICT_ROW* IoParametersM() { return expand<kIoM>(); }
const SDO_DICT_ROW* EncoderParametersM() { return expand<kEncoderM>(); }
const SDO_DICT_ROW* IomParametersM() { return expand<kIomM>(); }
const SDO_DICT_ROW* MotorParameters() { return expand<kMotor>(); }

}  // namespace lxm32
