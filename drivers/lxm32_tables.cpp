#include "drivers/lxm32_tables.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "automation/qvfdrv.h"

namespace {

struct ErrorRange {
    std::uint16_t first, last;
    const char* text;
    std::int32_t flags;
};

// The drive's error codes in the drive's own order; a range shares one description.
constexpr ErrorRange kErrors[] = {
    {0x1100, 0x1100, "$u|Parameter out of permissible value range", 0},
    {0x1101, 0x1102, "$u|Parameter does not exist", 0},
    {0x1103, 0x1103, "$u|Parameter write not permissible (read only)", 0},
    {0x1104, 0x1104, "$u|Write permission for parameter only with power stage disabled", 0},
    {0x1106, 0x1106, "$u|Commissioning software connected", 0},
    {0x110A, 0x110B, "$u|System error: parameter management", 0},
    {0x111E, 0x1125, "$u|Parameter settings inconsistent", 0},
    {0x1300, 0x1300, "$u|Safety function STO activated (STO_A, STO_B)", 0},
    {0x1301, 0x1301, "$u|STO_A and STO_B different level", 0},
    {0x1302, 0x1302, "$u|Safety function STO activated while power stage enabled", 0},
    {0x1311, 0x1312, "$u|Safety function: selected configuration not permitted", 0},
    {0x1501, 0x1502, "$u|Quick Stop triggered", 0},
    {0x1503, 0x1503, "$u|Quick Stop triggered via fieldbus", 0},
    {0x1621, 0x1621, "$u|Firmware of option module incompatible", 0},
    {0x1A00, 0x1A03, "$u|System error: memory card or parameter memory", 0},
    {0x1B00, 0x1B0E, "$u|Electronic gear or position capture configuration error", 0},
    {0x2300, 0x2301, "$u|Power stage overcurrent", 0},
    {0x3100, 0x3100, "$u|Missing mains supply phase", 0},
    {0x3200, 0x3200, "$u|DC bus overvoltage", 0},
    {0x3201, 0x3202, "$u|DC bus undervoltage", 0},
    {0x3206, 0x3206, "$u|DC bus undervoltage, missing mains supply", 0},
    {0x3300, 0x3300, "$u|Mains voltage does not match the motor", 0},
    {0x4100, 0x4102, "$u|Power stage overtemperature", 0},
    {0x4200, 0x4200, "$u|Device overtemperature", 0},
    {0x4300, 0x4304, "$u|Motor overtemperature", 0},
    {0x4402, 0x4403, "$u|Braking resistor overload", 0},
    {0x5102, 0x5102, "$u|Motor encoder supply voltage", 0},
    {0x5200, 0x5207, "$u|Error at motor encoder connection", 0},
    {0x5302, 0x5302, "$u|Commissioning interface error", 0},
    {0x5430, 0x5462, "$u|System error: power stage or internal communication", 0},
    {0x5500, 0x5506, "$u|System error: non-volatile memory", 0},
    {0x5600, 0x5603, "$u|Motor phase connection error", 0},
    {0x6102, 0x6115, "$u|System error: internal software", 0},
    {0x7100, 0x713A, "$u|Motor data or power stage data error", 0},
    {0x7200, 0x7200, "$u|Calibration of analog input failed", 0},
    {0x7320, 0x734D, "$u|Encoder error", 0},
    {0x7601, 0x7629, "$u|Option module or second encoder error", 0},
    {0x7701, 0x770A, "$u|Braking resistor or holding brake error", 0},
    {0x7900, 0x7906, "$u|Encoder module error", 0},
    {0x7A05, 0x7A13, "$u|Safety module error", 0},
    {0x8110, 0x8142, "$u|CANopen: communication error", 0},
    {0x8281, 0x82B2, "$u|Fieldbus module error", 0},
    {0xA060, 0xA06B, "$u|Calculated velocity or acceleration too high", 0},
    {0xA300, 0xA301, "$u|Halt or Quick Stop still active", 0},
    {0xA302, 0xA302, "$u|Positive limit switch reached", 0x20},
    {0xA303, 0xA303, "$u|Negative limit switch reached", 0x20},
    {0xA304, 0xA309, "$u|Operating state does not permit the request", 0},
    {0xA310, 0xA31F, "$u|Motion or limit error", 0},
    {0xA320, 0xA320, "$u|Following error", 0},
    {0xA321, 0xA323, "$u|Reference or limit switch error", 0},
    {0xA324, 0xA324, "$u|Error during homing", 0},
    {0xA325, 0xA326, "$u|Limit switch to be approached not enabled", 0},
    {0xA329, 0xA330, "$u|Operating mode error", 0},
    {0xA332, 0xA332, "$u|Jog error", 0},
    {0xA333, 0xA334, "$u|Operating mode error", 0},
    {0xA336, 0xA35B, "$u|Operating mode or motion error", 0},
    {0xB100, 0xB108, "$u|Modbus: communication error", 0},
    {0xB120, 0xB124, "$u|Cyclic communication error", 0},
    {0xB400, 0xB400, "$u|CANopen: NMT reset with power stage enabled", 0},
    {0xB401, 0xB407, "$u|CANopen: communication error", 0},
    {0xB700, 0xB700, "$u|Drive Profile Lexium: wrong mapping", 0},
    {0xB702, 0xB702, "$u|Drive Profile Lexium: mode not supported", 0},
};

// Codes inside a range that the drive does not use.
constexpr std::uint16_t kGaps[] = {
    0x1A02, 0x1B01, 0x1B03, 0x3101, 0x5205, 0x543A, 0x543C, 0x543D, 0x5440, 0x5450, 0x5458, 0x5459, 0x545A,
    0x545B, 0x545C, 0x545D, 0x545E, 0x545F, 0x5460, 0x5461, 0x5601, 0x5602, 0x610B, 0x610C, 0x6110, 0x7101,
    0x7102, 0x7103, 0x7104, 0x7105, 0x7106, 0x7107, 0x7108, 0x7109, 0x710A, 0x710B, 0x710C, 0x710D, 0x710E,
    0x710F, 0x7113, 0x7115, 0x7116, 0x7117, 0x7118, 0x7119, 0x711A, 0x711B, 0x711C, 0x711D, 0x711E, 0x711F,
    0x7123, 0x7126, 0x7127, 0x7128, 0x712A, 0x712B, 0x712E, 0x7130, 0x7131, 0x7322, 0x7323, 0x7324, 0x7325,
    0x7326, 0x732A, 0x732B, 0x732C, 0x732D, 0x732E, 0x732F, 0x7332, 0x7333, 0x7334, 0x7336, 0x7337, 0x7338,
    0x7339, 0x733A, 0x733B, 0x733C, 0x733D, 0x733E, 0x760B, 0x7902, 0x8111, 0x8112, 0x8113, 0x8114, 0x8115,
    0x8116, 0x8117, 0x8118, 0x8119, 0x811A, 0x811B, 0x811C, 0x811D, 0x811E, 0x811F, 0x8121, 0x8122, 0x8123,
    0x8124, 0x8125, 0x8126, 0x8127, 0x8128, 0x8129, 0x812A, 0x812B, 0x812C, 0x812D, 0x812E, 0x812F, 0x8132,
    0x8133, 0x8134, 0x8135, 0x8136, 0x8137, 0x8138, 0x8139, 0x813A, 0x813B, 0x813C, 0x813D, 0x813E, 0x813F,
    0xA062, 0xA063, 0xA064, 0xA06A,
};

bool isGap(std::uint16_t code) {
    for (std::uint16_t g : kGaps)
        if (g == code) return true;
    return false;
}

// 0x8281-0x82B2 holds only 0x8281-0x8284, 0x8291-0x8294, 0x82A0, 0x82A1, 0x82B1 and 0x82B2.
bool inFieldbusModuleSet(std::uint16_t c) {
    return (c >= 0x8281 && c <= 0x8284) || (c >= 0x8291 && c <= 0x8294) || c == 0x82A0 || c == 0x82A1 ||
           c == 0x82B1 || c == 0x82B2;
}

bool used(const ErrorRange& r, std::uint16_t c) {
    if (r.first == 0x8281) return inFieldbusModuleSet(c);
    return !isGap(c);
}

const std::vector<lxm32::DriveError>& rows() {
    static const std::vector<lxm32::DriveError> table = [] {
        std::vector<lxm32::DriveError> t;
        for (const ErrorRange& r : kErrors)
            for (unsigned c = r.first; c <= r.last; ++c)
                if (used(r, static_cast<std::uint16_t>(c))) t.push_back({static_cast<std::uint16_t>(c), r.text, r.flags});
        return t;
    }();
    return table;
}

struct Warning {
    std::uint32_t mask;
    const char* text;
};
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
    std::uint16_t index;
    std::uint8_t first, last;
    const char* label;
};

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
constexpr ParameterRange kIoM[] = {
    {0x3007, 0x05, 0x05, "IOfunct_DI4"}, {0x3007, 0x06, 0x06, "IOfunct_DI5"}, {0x3007, 0x0B, 0x0B, "IOfunct_DQ2"},
    {0x3008, 0x24, 0x25, nullptr},
};
constexpr ParameterRange kEncoderM[] = {
    {0x3050, 0x03, 0x03, nullptr}, {0x3050, 0x01, 0x02, nullptr}, {0x3050, 0x05, 0x08, nullptr},
    {0x3050, 0x0E, 0x0E, nullptr}, {0x3005, 0x0D, 0x0D, nullptr}, {0x3005, 0x25, 0x25, nullptr},
};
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
constexpr ParameterRange kMotor[] = {
    {0x305B, 0x02, 0x02, nullptr}, {0x305B, 0x17, 0x17, nullptr}, {0x305C, 0x01, 0x03, nullptr},
    {0x305D, 0x01, 0x08, nullptr}, {0x305D, 0x0E, 0x19, nullptr}, {0x305E, 0x01, 0x01, nullptr},
    {0x305F, 0x01, 0x02, nullptr}, {0x305C, 0x18, 0x18, nullptr}, {0x305C, 0x06, 0x07, nullptr},
    {0x3060, 0x04, 0x04, nullptr},
};

// Expands a parameter list once; labels the drive gives no name here are its object address.
template <const auto& ranges>
const SDO_DICT_ROW* expand() {
    static std::mutex mutex;
    static std::deque<std::string> labels;
    static std::vector<SDO_DICT_ROW> table;
    std::lock_guard lock(mutex);
    if (table.empty()) {
        for (const ParameterRange& r : ranges) {
            for (unsigned s = r.first; s <= r.last; ++s) {
                const char* label = s == r.first ? r.label : nullptr;
                if (!label) {
                    char text[16];
                    std::snprintf(text, sizeof text, "P%04X_%02X", r.index, s);
                    labels.emplace_back(text);
                    label = labels.back().c_str();
                }
                table.push_back({r.index, static_cast<std::uint8_t>(s), label});
            }
        }
        table.push_back({0, 0, nullptr});
    }
    return table.data();
}

}  // namespace

namespace lxm32 {

int DriveErrorCount() { return static_cast<int>(rows().size()); }
DriveError DriveErrorAt(int i) { return rows().at(static_cast<std::size_t>(i)); }

DriveError FindDriveError(std::uint16_t code) {
    for (const DriveError& e : rows())
        if (e.code == code) return e;
    return {code, nullptr, 0};
}

const char* WarningText(std::uint32_t word) {
    for (const Warning& w : kWarnings)
        if (w.mask & word) return w.text;
    return nullptr;
}

const char* MotorTypeName(std::uint32_t code) {
    for (const Motor& m : kMotors)
        if (m.code == code) return m.name;
    return "";
}

const SDO_DICT_ROW* CommonParameters() { return expand<kCommon>(); }
const SDO_DICT_ROW* IoParametersM() { return expand<kIoM>(); }
const SDO_DICT_ROW* EncoderParametersM() { return expand<kEncoderM>(); }
const SDO_DICT_ROW* IomParametersM() { return expand<kIomM>(); }
const SDO_DICT_ROW* MotorParameters() { return expand<kMotor>(); }

}  // namespace lxm32
