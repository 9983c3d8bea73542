/*
 * Holds the host's side of function blocks that run inside the gateway, which addresses them like
 * nodes on a line of their own. Attach enters a block in the gateway's list, and Link and
 * MapObject only record connections by pin name. Download then creates the block, takes over the
 * number the gateway gives it, and writes parameters, links and maps under that number. Afterwards
 * SetInput32 changes a local image, SendOutputs passes on the slots that changed, and ReceiveSlot
 * stores what comes back. The derived classes add pin tables, defaults and, for Compute, a small
 * compiler.
 */
#include "automation/gateway/vzb_fb.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"

namespace {

// A row gives the slot, the kind (0 input, 1 output, 2 alert) and the pins in the low and high 32
// bits of that slot. Slot 0 ends the table, so real slots count from 1.
const VZB_FB_PIN kSelectorPins[] = {
    {1, 0, "index", "offset"}, {2, 0, "value[0]", "value[1]"}, {3, 0, "value[2]", "value[3]"},
    {4, 0, "value[4]", "value[5]"}, {1, 1, "result", nullptr}, {0, 0, nullptr, nullptr},
};
const VZB_FB_PIN kDeltaPins[] = {
    {1, 0, "value1", "value2"}, {2, 0, "min_threshold", "max_threshold"}, {3, 0, "min_clamp", "max_clamp"},
    {1, 1, "result", nullptr},  {2, 2, "alert", "alert_delta"},           {0, 0, nullptr, nullptr},
};
const VZB_FB_PIN kPidPins[] = {
    {1, 0, "value", "enable"}, {2, 0, "set_point", "ffwd"}, {3, 0, "kp", "ki"}, {4, 0, "kd", "kff"},
    {1, 1, "result", "error"}, {2, 1, "p", "i"},            {3, 1, "d", "f"},   {4, 2, "alert", nullptr},
    {0, 0, nullptr, nullptr},
};
const VZB_FB_PIN kComputePins[] = {
    {1, 0, "v1", "v2"}, {2, 0, "v3", "v4"}, {3, 0, "v5", "v6"}, {4, 0, "v7", "v8"},
    {1, 1, "r1", "r2"}, {2, 1, "r3", "r4"}, {3, 1, "r5", "r6"}, {4, 1, "r7", "r8"}, {0, 0, nullptr, nullptr},
};
const char* const kNoNames[] = {nullptr};
const char* const kDeltaNames[] = {"value1_mul", "value1_div", "value2_mul",    "value2_div",    "result_mul",
                                   "result_div", "IN_RANGE",   "BELOW_MIN",     "ABOVE_MAX",     "check_min_th.",
                                   "check_max_th.", nullptr};
// Names 13 of the 15 parameters that the PID block sends, so a reader must stop at the null and
// not rely on parameterCount.
const char* const kPidNames[] = {"setp_is_int", "min_i",      "max_i",        "value_mul",     "value_div",
                                 "ffwd_mul",    "ffwd_div",   "result_mul",   "result_div",    "update_timer",
                                 "check_timeout", "check_range", "dead_band", nullptr};
const char* const kPidDisplay[] = {"result scaled", "value scaled", "ffwd scaled", nullptr};
const char* const kComputeNames[] = {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", nullptr};

// Byte offset within the block's slots of 8 bytes: the high half of slot 3 is at 3 * 8 - 8 + 4 =
// 20.
std::uint32_t pinOffset(const VZB_FB_PIN& row, int half) { return row.slot * 8u - 8u + 4u * half; }

float asFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::uint32_t floatBits(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

}  // namespace

namespace vzbfb {

Position Unpack(std::uint32_t p) {
    return {static_cast<int>(p & 1), static_cast<int>((p >> 1) & 7), static_cast<int>((p >> 4) & 0x3F),
            static_cast<int>((p >> 10) & 0xF), static_cast<int>((p >> 14) & 0x7F), static_cast<int>((p >> 21) & 0x3F)};
}

// Numbers the 32-bit words, two to a PDO. Node 3, PDO 1, bit offset 32 gives 1 + 2 * (1 + 8 * 2) =
// 35 with eight PDOs per node, but 19 on the function block line, where a node has four unless
// eightPdoRule is set.
std::uint32_t WordIndex(const Position& p, bool eightPdoRule) {
    const int perNode = (!eightPdoRule && p.line == vzb::kFunctionBlockLine) ? 4 : 8;
    return static_cast<std::uint32_t>((p.offset >> 5) + 2 * (p.pdo + perNode * (p.node - 1))) & 0x3FF;
}

std::uint32_t SourceDescriptor(std::uint32_t packed) {
    const Position p = Unpack(packed);
    return 0x80000000u | std::uint32_t(p.output) << 30 | std::uint32_t(p.line & 7) << 24 |
           std::uint32_t(p.width & 0x3F) << 16 | std::uint32_t(p.offset & 31) << 11 | WordIndex(p, false);
}

}  // namespace vzbfb

VZB_FB::VZB_FB(std::uint32_t blockType, std::uint8_t slots, std::uint32_t count, const VZB_FB_PIN* pinTable,
               const char* const* names)
    : pins(pinTable), parameterNames(names), type(blockType), parameterCount(count), slotCount(slots) {}

// Leaves the gateway's list so that a later Init does not download a deleted block. The gateway
// must therefore outlive the blocks attached to it.
VZB_FB::~VZB_FB() {
    if (!gateway) return;
    auto& list = gateway->blocks;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// The number set here is provisional, the block's place in the list counted from 1; DownloadCommon
// replaces it with the gateway's answer. Words already made by PinLinkWord contain the provisional
// number, so they stay right only if both agree.
bool VZB_FB::Attach(int gatewayNumber, const char* blockName) {
    VZB204* g = VZB204::Find(gatewayNumber);
    if (!g) return false;
    gateway = g;
    std::strncpy(name, blockName ? blockName : "", sizeof name - 1);
    g->blocks.push_back(this);
    blockId = static_cast<std::int32_t>(g->blocks.size());
    return true;
}

// Returns 0 for an unknown pin; case is ignored. For block 2 the PID pin ki, the high half of slot
// 3, adds 2 << 4, 2 << 10 and 1 << 19 to kPinBase, the last being a bit offset of 32.
std::uint32_t VZB_FB::PinLinkWord(const char* pin) const {
    if (!pins || !pin) return 0;
    for (const VZB_FB_PIN* r = pins; r->slot; ++r) {
        for (int half = 0; half < 2; ++half) {
            const char* n = half ? r->high : r->low;
            if (n && strcasecmp(n, pin) == 0)
                return vzbfb::kPinBase | (r->kind == 1 ? 1u : 0u) | (std::uint32_t(blockId) & 0x3F) << 4 |
                       (std::uint32_t(r->slot - 1) & 0xF) << 10 | std::uint32_t(half) << 19;
        }
    }
    return 0;
}

// Takes effect on the gateway at the next download. The mask set here also lets ReceiveSlot
// overwrite this half of the input, which from now on belongs to the linked source.
bool VZB_FB::Link(const char* pin, std::uint32_t source) {
    bool found = false;
    for (const VZB_FB_PIN* r = pins; r && r->slot; ++r) {
        for (int half = 0; half < 2; ++half) {
            const char* n = half ? r->high : r->low;
            if (!n || !pin || strcasecmp(n, pin) != 0) continue;
            linkMasks[r->slot - 1] |= 0xFFFFFFFFull << (32 * half);
            links.push_back({pinOffset(*r, half), source});
            found = true;
        }
    }
    return found;
}

bool VZB_FB::MapObject(std::uint32_t target, const char* pin) {
    bool found = false;
    for (const VZB_FB_PIN* r = pins; r && r->slot; ++r) {
        for (int half = 0; half < 2; ++half) {
            const char* n = half ? r->high : r->low;
            if (!n || !pin || strcasecmp(n, pin) != 0) continue;
            mappedObjects.push_back({pinOffset(*r, half), target});
            found = true;
        }
    }
    return found;
}

bool VZB_FB::WriteObject(std::uint16_t index, std::uint8_t subindex, std::uint32_t value) {
    if (!gateway) return false;
    std::uint8_t data[4];
    vzb::putU32(data, value);
    return gateway->WriteSDO(vzb::kFunctionBlockLine, blockId, index, subindex, 4, data);
}

// The index counts from 0 but the subindex from 1. Floats travel as their bit pattern, as SetFloat
// stored them.
bool VZB_FB::SendParameter(int i) {
    if (i < 0 || i >= static_cast<int>(parameterCount)) return false;
    return WriteObject(vzbfb::kParameterObject, static_cast<std::uint8_t>(i + 1),
                       static_cast<std::uint32_t>(parameters[i]));
}

void VZB_FB::SetInput32(int slot, int half, std::uint32_t value) {
    if (slot < 1 || slot > 4) return;
    const std::uint64_t mask = 0xFFFFFFFFull << (32 * half);
    inputs[slot - 1] = (inputs[slot - 1] & ~mask) | (std::uint64_t(value) << (32 * half));
}

void VZB_FB::SetFloat(int i, float v) { parameters[i] = static_cast<std::int32_t>(floatBits(v)); }

// Creating the block comes first, because the reply holds the number under which all later writes
// are addressed. The PDO maps come last, once parameters and links are in place, and a map number
// of 0 means failure.
bool VZB_FB::DownloadCommon(VZB204* g) {
    gateway = g;
    VZB_BLOCK q, a;
    vzb::putU32(q.bytes, vzb::CmdFbNew);
    vzb::putU32(q.bytes + 4, type);
    if (!g->Command(q, a)) return false;
    blockId = a.bytes[1];
    // Every write counts: a block running with a missing parameter or link would compute wrong values.
    bool ok = true;
    for (std::uint32_t i = 0; i < parameterCount && ok; ++i) ok = SendParameter(static_cast<int>(i));
    for (std::size_t i = 0; i < links.size() && ok; ++i) {
        const vzbfb::Position src = vzbfb::Unpack(links[i].position);
        // The target word counts eight words per block: block 2, slot 3, low half is (2 - 1) * 8 +
        // 16 / 4 = 12. The width is copied from the source.
        const std::uint32_t target = 0x85000000u | std::uint32_t(src.width & 0x3F) << 16 |
                                     ((std::uint32_t(blockId) - 1) * 8 + links[i].offset / 4);
        ok = WriteObject(vzbfb::kLinkSourceObject, static_cast<std::uint8_t>(i + 1),
                         vzbfb::SourceDescriptor(links[i].position)) &&
             WriteObject(vzbfb::kLinkTargetObject, static_cast<std::uint8_t>(i + 1), target);
    }
    for (std::size_t i = 0; i < mappedObjects.size() && ok; ++i) {
        const vzbfb::Position t = vzbfb::Unpack(mappedObjects[i].position);
        const std::uint32_t source = 0xC5000000u | std::uint32_t(t.width & 0x3F) << 16 |
                                     ((std::uint32_t(blockId) - 1) * 8 + mappedObjects[i].offset / 4);
        const std::uint32_t target = 0xC0000000u | std::uint32_t(t.line & 7) << 24 | std::uint32_t(t.width & 0x3F) << 16 |
                                     std::uint32_t(t.offset & 31) << 11 | vzbfb::WordIndex(t, true);
        ok = g->PdoToPdoMap(source, target);
    }
    if (!ok) return false;
    inputMap = g->MapPDO(vzb::kFunctionBlockLine, blockId, 0, 15, 14, 0, false);
    if (inputMap == 0) return false;
    alertSlot = 0;
    for (const VZB_FB_PIN* r = pins; r && r->slot; ++r)
        if (r->kind == 2) {
            alertSlot = r->slot;
            break;
        }
    outputMap = g->MapPDO(vzb::kFunctionBlockLine, blockId, 1, alertSlot ? alertSlot : 15, 14, 0, alertSlot != 0);
    return outputMap != 0;
}

bool VZB_FB::Download(VZB204* g) { return DownloadCommon(g); }

// A slot goes out whole, so changing one pin also resends its neighbour. lastSent is set on
// handing the value over, without waiting for a confirmation.
void VZB_FB::SendOutputs() {
    if (!gateway) return;
    for (int s = 0; s < slotCount; ++s) {
        if (inputs[s] == lastSent[s]) continue;
        lastSent[s] = inputs[s];
        FieldBus::NotePdoSent();
        gateway->AppendOutput(vzb::kFunctionBlockLine, blockId, s + 1, inputs[s]);
    }
}

// Needs the map numbers from DownloadCommon. A setting of 0 puts back the same values that were
// used there, including the alert slot.
void VZB_FB::Enable(std::uint16_t setting) {
    if (!pins || !gateway) return;
    if (setting) {
        gateway->ConfMappedIn(inputMap, 15, 14, setting, true);
        gateway->ConfMappedIn(outputMap, 15, 14, setting, true);
    } else {
        gateway->ConfMappedIn(inputMap, 15, 14, 0, false);
        gateway->ConfMappedIn(outputMap, alertSlot ? alertSlot : 15, 14, 0, alertSlot != 0);
    }
}

// Outputs are replaced whole, inputs only in their linked halves. With set_point linked and ffwd
// not, the low half of slot 2 is taken over and the local ffwd stays.
void VZB_FB::ReceiveSlot(int slot, bool output, std::uint64_t value) {
    if (slot < 1 || slot > 4) return;
    if (output) {
        outputs[slot - 1] = value;
    } else {
        const std::uint64_t mask = linkMasks[slot - 1];
        inputs[slot - 1] = (inputs[slot - 1] & ~mask) | (value & mask);
    }
}

VZB_FB_SELECTOR::VZB_FB_SELECTOR() : VZB_FB(vzbfb::Selector, 4, 0, kSelectorPins, kNoNames) {}

VZB_FB_DELTA::VZB_FB_DELTA() : VZB_FB(vzbfb::Delta, 3, 11, kDeltaPins, kDeltaNames) {
    static const std::int32_t defaults[11] = {1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};
    std::memcpy(parameters, defaults, sizeof defaults);
    // The clamps start at the smallest and largest signed 32-bit values, so they cut nothing until
    // they are changed.
    SetInput32(3, 0, 0x80000000u);
    SetInput32(3, 1, 0x7FFFFFFFu);
}

VZB_FB_PID::VZB_FB_PID() : VZB_FB(vzbfb::Pid, 4, 15, kPidPins, kPidNames) {
    displayNames = kPidDisplay;
    static const std::int32_t defaults[15] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1};
    std::memcpy(parameters, defaults, sizeof defaults);
    SetFloat(1, -100.0f);
    SetFloat(2, 100.0f);
}

// Parameter 0, setp_is_int, decides the form: 5 is stored as the integer 5 or as the float bits
// 0x40A00000. Set the parameter first, since a stored set point is not converted later.
void VZB_FB_PID::SetSetPoint(std::int32_t value) {
    if (parameters[0]) SetInput32(2, 0, static_cast<std::uint32_t>(value));
    else SetInput32(2, 0, floatBits(static_cast<float>(value)));
}

void VZB_FB_PID::SetSetPoint(float value) {
    // In integer form the fraction is dropped towards zero, so 2.7 becomes 2 and -2.7 becomes -2.
    if (parameters[0]) SetInput32(2, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
    else SetInput32(2, 0, floatBits(value));
}

// The first value is the sum of the p, i, d and f outputs; the others scale value and ffwd, so 50
// with a multiplier of 3 and a divisor of 4 shows 37.5. A divisor of 0 shows 0.
void VZB_FB_PID::UpdateMonitorValues() {
    display[0] = parameters[0] == 0;
    displayValues[0] = asFloat(Output32(2, 0)) + asFloat(Output32(2, 1)) + asFloat(Output32(3, 0)) +
                       asFloat(Output32(3, 1));
    auto scaled = [](std::int32_t mul, std::int32_t v, std::int32_t div) {
        return div ? static_cast<float>(mul) * static_cast<float>(v) / static_cast<float>(div) : 0.0f;
    };
    displayValues[1] = scaled(parameters[3], static_cast<std::int32_t>(Input32(1, 0)), parameters[4]);
    displayValues[2] = scaled(parameters[5], static_cast<std::int32_t>(Input32(2, 1)), parameters[6]);
    // Entries 15 to 17 lie beyond parameterCount, so the download does not send them.
    for (int i = 0; i < 3; ++i) SetFloat(15 + i, displayValues[i]);
}

VZB_FB_COMPUTE::VZB_FB_COMPUTE() : VZB_FB(vzbfb::Compute, 4, 8, kComputePins, kComputeNames) {}

bool VZB_FB_COMPUTE::Download(VZB204* g) {
    if (!DownloadCommon(g)) return false;
    for (std::uint32_t i = 0; i < programLength; ++i)
        if (!WriteObject(vzbfb::kProgramObject, static_cast<std::uint8_t>(i + 1), program[i])) return false;
    return true;
}

// Appends one word per instruction ended by a semicolon; text after the last one is not stored.
// The equals sign files the operand read so far as the destination, the operator files the first
// operand, and the semicolon the second. Starting from a zero word, r1=v1+p2; gives 0x0060012B.
// False means the program is full, with the earlier instructions kept.
bool VZB_FB_COMPUTE::Compile(const char* text) {
    if (!text) return true;
    // Fields that an instruction leaves out keep their value from the one before, as word is not
    // cleared between instructions, nor between calls.
    std::uint32_t word = programLength ? program[programLength - 1] : 0;
    std::uint32_t kind = 3, index = 15, isFloat = 0, programFloat = 0;
    for (const char* c = text; *c; ++c) {
        const char ch = *c;
        auto field = [&word](int shift, std::uint32_t bits, std::uint32_t value) {
            word = (word & ~(bits << shift)) | ((value & bits) << shift);
        };
        switch (ch) {
        case 'v': kind = 0; break;
        case 'r': kind = 1; break;
        case 'p': kind = 2; break;
        case 't': kind = 3; break;
        // Marks the operands filed from here to the semicolon as float; programFloat stays set for
        // all later instructions of this call.
        case 'f': isFloat = programFloat = 1; break;
        case '=':
            field(8, 3, kind);
            field(10, 0xF, index);
            field(26, 1, isFloat);
            break;
        case '%': case '&': case '*': case '+': case '-': case '/': case '<': case '>': case '^': case '|':
            field(14, 3, kind);
            field(16, 0xF, index);
            field(27, 1, isFloat);
            field(0, 0xFF, static_cast<std::uint8_t>(ch));
            break;
        case ';':
            field(20, 3, kind);
            field(22, 0xF, index);
            field(28, 1, isFloat);
            field(29, 1, programFloat);
            if (programLength >= static_cast<std::uint32_t>(vzbfb::kMaxProgram)) return false;
            program[programLength++] = word;
            kind = 3;
            index = 15;
            isFloat = 0;
            break;
        default:
            // Digits 1 to 8 become indexes 0 to 7. Blanks, 0, 9 and other characters are skipped
            // without an error.
            if (ch >= '1' && ch <= '8') index = static_cast<std::uint32_t>(ch - '1');
            break;
        }
    }
    return true;
}
