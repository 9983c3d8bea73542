/*
 * Runs a set of function blocks one cycle at a time, moving values between block pins and packed
 * 64-bit node data. RunBlocks takes the blocks in map order: links fill a block's inputs, the
 * computation for its type refreshes its outputs, and the result is compared with the outputs from
 * before. Afterwards the map entries that start at a block pin become field writes for the caller
 * to apply. Pins, parameters and PID state live in the FunctionBlock objects, so they carry over
 * from one call to the next.
 */
#include "sim/gateway/fb_engine.h"

#include <algorithm>
#include <cstring>

namespace gwsim {

namespace {

constexpr int kBlockLine = 5;
constexpr std::uint32_t kParameterObject = 0xF001;
constexpr std::uint32_t kLinkSource = 0xF101, kLinkTarget = 0xF102;
enum BlockType : std::uint32_t { Selector = 1, Delta = 2, Pid = 3 };

float asFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
std::uint32_t low(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
std::uint32_t high(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }
std::int32_t lowInt(std::uint64_t v) { return static_cast<std::int32_t>(low(v)); }
std::int32_t highInt(std::uint64_t v) { return static_cast<std::int32_t>(high(v)); }
std::uint64_t pack(std::uint32_t lo, std::uint32_t hi) { return std::uint64_t(lo) | std::uint64_t(hi) << 32; }

// Objects are keyed by index and sub-index in one number, so 0xF001 sub 2 is found under 0xF00102.
// An absent object reads as 0; hasObject tells that apart from a stored 0.
std::uint32_t object(const FunctionBlock& b, std::uint32_t index, int sub) {
    auto o = b.objects.find(index << 8 | static_cast<std::uint32_t>(sub));
    return o == b.objects.end() ? 0 : o->second;
}
bool hasObject(const FunctionBlock& b, std::uint32_t index, int sub) {
    return b.objects.count(index << 8 | static_cast<std::uint32_t>(sub)) != 0;
}

// A parameter not downloaded reads as the block type's default, as the gateway creates the block with them.
std::int32_t parameter(const FunctionBlock& b, int i, std::int32_t fallback) {
    return hasObject(b, kParameterObject, i + 1) ? static_cast<std::int32_t>(object(b, kParameterObject, i + 1))
                                                  : fallback;
}

// Multiplying before dividing keeps the fraction until the end: 7 * 3 / 2 gives 10, where 7 / 2 *
// 3 would give 9. Division truncates towards zero, and a zero divisor gives 0 instead of trapping.
std::int64_t scale(std::int64_t v, std::int64_t mul, std::int64_t div) { return div ? v * mul / div : 0; }

// Expects the bits above width to be clear, as ReadField leaves them. For width 12, 0xFFF becomes
// 0x7FF after the xor and 0xFFFFFFFF, that is -1, after the subtraction.
std::uint32_t signExtend(std::uint32_t v, int width) {
    if (width >= 32 || width <= 0) return v;
    const std::uint32_t sign = 1u << (width - 1);
    return (v ^ sign) - sign;
}

// A block's pin: the word index of line 5 (4 slots of 2 words a block).
struct PinWord {
    int block, slot, half;
};
// Word 13 is block 2, slot 2, upper half: 13 / 8 + 1, then 5 / 2, then 13 % 2.
PinWord pinWord(std::uint32_t word) {
    return {static_cast<int>(word / 8) + 1, static_cast<int>(word % 8) / 2, static_cast<int>(word % 2)};
}

std::uint64_t setHalf(std::uint64_t slot, int half, std::uint32_t value) {
    const std::uint64_t mask = 0xFFFFFFFFull << (32 * half);
    return (slot & ~mask) | (std::uint64_t(value) << (32 * half));
}

void computeSelector(FunctionBlock& b) {
    const std::int32_t index = lowInt(b.inputs[0]), offset = highInt(b.inputs[0]);
    const std::uint32_t values[6] = {low(b.inputs[1]), high(b.inputs[1]), low(b.inputs[2]),
                                     high(b.inputs[2]), low(b.inputs[3]), high(b.inputs[3])};
    // The sum is formed unsigned so that it wraps instead of overflowing a signed integer. An
    // index outside 0..5 gives 0, without the offset.
    const std::int32_t r = index >= 0 && index < 6 ? static_cast<std::int32_t>(values[index] + static_cast<std::uint32_t>(offset)) : 0;
    b.outputs[0] = pack(static_cast<std::uint32_t>(r), 0);
}

void computeDelta(FunctionBlock& b) {
    const std::int64_t v1 = scale(lowInt(b.inputs[0]), parameter(b, 0, 1), parameter(b, 1, 1));
    const std::int64_t v2 = scale(highInt(b.inputs[0]), parameter(b, 2, 1), parameter(b, 3, 1));
    std::int64_t r = scale(v1 - v2, parameter(b, 4, 1), parameter(b, 5, 1));
    // std::clamp needs ordered bounds, so an upper limit below the lower one is raised to it. With
    // limits 0..25 a difference of 30 becomes 25, and the alert tests below see 25. Limits left at
    // 0 force the result to 0.
    r = std::clamp<std::int64_t>(r, lowInt(b.inputs[2]), std::max(lowInt(b.inputs[2]), highInt(b.inputs[2])));
    std::int32_t alert = parameter(b, 6, 0);
    if (parameter(b, 9, 0) && r < lowInt(b.inputs[1])) alert = parameter(b, 7, -1);
    // Tested last, so the high alert replaces the low one when both conditions hold.
    if (parameter(b, 10, 0) && r > highInt(b.inputs[1])) alert = parameter(b, 8, 1);
    b.outputs[0] = pack(static_cast<std::uint32_t>(r), 0);
    b.outputs[1] = pack(static_cast<std::uint32_t>(alert), 0);
}

void computePid(FunctionBlock& b, std::int64_t nowUs) {
    // A zero enable word clears the controller's memory and outputs. The -1 lets the first enabled
    // run compute at once instead of waiting out a period.
    if (high(b.inputs[0]) == 0) {
        b.integral = b.lastError = 0;
        b.lastUpdateUs = -1;
        for (auto& o : b.outputs) o = 0;
        return;
    }
    const std::int64_t periodUs = std::int64_t{std::max(parameter(b, 9, 1), 1)} * 1000;
    // Between updates the outputs keep their last values. With parameter 9 at 20 the period is
    // 20000 us, so a call 15000 us after the last update returns here.
    if (b.lastUpdateUs >= 0 && nowUs - b.lastUpdateUs < periodUs) return;
    b.lastUpdateUs = nowUs;
    const bool intSetPoint = parameter(b, 0, 0) != 0;
    const float value = static_cast<float>(scale(lowInt(b.inputs[0]), parameter(b, 3, 1), parameter(b, 4, 1)));
    const float setPoint = intSetPoint ? static_cast<float>(lowInt(b.inputs[1])) : asFloat(low(b.inputs[1]));
    const float ffwd = static_cast<float>(scale(highInt(b.inputs[1]), parameter(b, 5, 1), parameter(b, 6, 1)));
    const float kp = asFloat(low(b.inputs[2])), ki = asFloat(high(b.inputs[2]));
    const float kd = asFloat(low(b.inputs[3])), kff = asFloat(high(b.inputs[3]));
    // The limits are floats stored as raw bits in integer parameters, so the defaults have to pass
    // through bitsOf as well.
    const float minI = asFloat(static_cast<std::uint32_t>(parameter(b, 1, static_cast<std::int32_t>(bitsOf(-100.0f)))));
    const float maxI = asFloat(static_cast<std::uint32_t>(parameter(b, 2, static_cast<std::int32_t>(bitsOf(100.0f)))));
    const float error = setPoint - value;
    // The clamped sum is what is stored, so the integral can't wind up beyond its limits during a
    // long error. It grows by ki * error per update, with no time factor, so changing the period
    // changes the integral's speed.
    b.integral = std::clamp(b.integral + ki * error, std::min(minI, maxI), std::max(minI, maxI));
    const float p = kp * error, d = kd * (error - b.lastError), f = kff * ffwd;
    b.lastError = error;
    // The fraction is dropped before the output scaling: a sum of 12.9 scaled by 10 gives 120, not
    // 129.
    const auto sum = static_cast<std::int64_t>(p + b.integral + d + f);
    const auto result = static_cast<std::int32_t>(scale(sum, parameter(b, 7, 1), parameter(b, 8, 1)));
    b.outputs[0] = pack(static_cast<std::uint32_t>(result), bitsOf(error));
    b.outputs[1] = pack(bitsOf(p), bitsOf(b.integral));
    b.outputs[2] = pack(bitsOf(d), bitsOf(f));
}

// No value means that the block is absent or the node data unavailable, which differs from reading
// 0. Only fields from node data are sign-extended; block pins are returned as they are stored.
std::optional<std::uint32_t> readSource(const std::map<int, FunctionBlock>& blocks, const NodeInput& nodeInput,
                                        std::uint32_t descriptor) {
    const FieldPosition s = DecodeSource(descriptor);
    if (s.line == kBlockLine) {
        auto b = blocks.find(s.node);
        if (b == blocks.end()) return std::nullopt;
        const std::uint64_t slot = (s.output ? b->second.outputs : b->second.inputs)[s.pdo & 3];
        return ReadField(slot, s.bit, s.width);
    }
    std::optional<std::uint64_t> pdo = nodeInput ? nodeInput(s.line, s.node, s.pdo + 1) : std::nullopt;
    if (!pdo) return std::nullopt;
    return signExtend(ReadField(*pdo, s.bit, s.width), s.width);
}

// Links are numbered from 1 and the first gap ends the list. A link without a value leaves its pin
// at the previous value. A target block that isn't in the map falls back to the block being
// processed.
void applyLinks(std::map<int, FunctionBlock>& blocks, FunctionBlock& b, const NodeInput& nodeInput) {
    for (int i = 1; hasObject(b, kLinkSource, i) && hasObject(b, kLinkTarget, i); ++i) {
        std::optional<std::uint32_t> value = readSource(blocks, nodeInput, object(b, kLinkSource, i));
        if (!value) continue;
        const PinWord target = pinWord(object(b, kLinkTarget, i) & 0xFFFF);
        FunctionBlock* t = &b;
        if (auto found = blocks.find(target.block); found != blocks.end()) t = &found->second;
        t->inputs[target.slot] = setHalf(t->inputs[target.slot], target.half, *value);
    }
}

}  // namespace

FieldPosition DecodeSource(std::uint32_t d) {
    FieldPosition p;
    p.output = (d >> 30) & 1;
    p.line = static_cast<int>((d >> 24) & 7);
    p.width = static_cast<int>((d >> 16) & 0x3F);
    const int word = static_cast<int>(d & 0x3FF);
    const int perNode = p.line == kBlockLine ? 4 : 8;
    p.node = word / (2 * perNode) + 1;
    p.pdo = (word % (2 * perNode)) / 2;
    p.bit = (word % 2) * 32 + static_cast<int>((d >> 11) & 31);
    return p;
}

FieldPosition DecodeMapTarget(std::uint32_t d) {
    FieldPosition p;
    p.output = true;
    p.line = static_cast<int>((d >> 24) & 7);
    p.width = static_cast<int>((d >> 16) & 0x3F);
    const int word = static_cast<int>(d & 0x3FF);
    p.node = word / 16 + 1;
    p.pdo = (word % 16) / 2;
    p.bit = (word % 2) * 32 + static_cast<int>((d >> 11) & 31);
    return p;
}

std::uint32_t ReadField(std::uint64_t pdo, int bit, int width) {
    if (width <= 0 || bit < 0 || bit >= 64) return 0;
    // Widths can decode to as much as 63, but a value holds 32 bits, so wider fields are cut to
    // 32. Bits beyond the end of the pdo read as 0.
    const std::uint64_t mask = width >= 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
    return static_cast<std::uint32_t>((pdo >> bit) & mask);
}

// Value bits above the width are dropped and the neighbouring fields survive: writing 0x1AB at bit
// 4, width 8, into 0xFFFF gives 0xFABF. An invalid position returns the pdo unchanged.
std::uint64_t WriteField(std::uint64_t pdo, int bit, int width, std::uint32_t value) {
    if (width <= 0 || bit < 0 || bit >= 64) return pdo;
    const std::uint64_t mask = (width >= 32 ? 0xFFFFFFFFull : (1ull << width) - 1) << bit;
    return (pdo & ~mask) | ((std::uint64_t(value) << bit) & mask);
}

// Block order matters: a link from a lower id sees this cycle's output, one from a higher id the
// previous cycle's. Both result vectors are appended to, not cleared.
void RunBlocks(std::map<int, FunctionBlock>& blocks, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& maps,
               const NodeInput& nodeInput, std::int64_t nowUs, std::vector<int>& changed,
               std::vector<FieldWrite>& writes) {
    for (auto& [id, b] : blocks) {
        const std::uint64_t before[4] = {b.outputs[0], b.outputs[1], b.outputs[2], b.outputs[3]};
        applyLinks(blocks, b, nodeInput);
        switch (b.type) {
        case Selector: computeSelector(b); break;
        case Delta: computeDelta(b); break;
        case Pid: computePid(b, nowUs); break;
        default: break;
        }
        if (!std::equal(before, before + 4, b.outputs)) changed.push_back(id);
    }
    for (const auto& [source, target] : maps) {
        if (((source >> 24) & 7) != kBlockLine) continue;
        const PinWord pin = pinWord(source & 0xFFFF);
        auto b = blocks.find(pin.block);
        if (b == blocks.end()) continue;
        const FieldPosition t = DecodeMapTarget(target);
        FieldWrite w;
        w.line = t.line;
        w.node = t.node;
        w.pdo = t.pdo + 1;
        w.bit = t.bit;
        w.width = t.width;
        // The whole 32-bit half is passed on, whether or not the block changed; WriteField cuts it
        // to the width.
        w.value = static_cast<std::uint32_t>(b->second.outputs[pin.slot] >> (32 * pin.half));
        writes.push_back(w);
    }
}

}  // namespace gwsim
