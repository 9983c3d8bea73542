#pragma once
// The function blocks of the simulated gateway as the gateway computes them: the controller downloads a block's
// parameters, links (0xF101 source, 0xF102 target descriptors) and PDO-to-PDO maps; every run feeds the linked
// inputs from the nodes' transmit PDOs and from other blocks' pins, computes the blocks in id order, and hands
// back the output pins to write into the nodes' receive PDOs.
//
// What each block computes (fixed by the gateway, not by the controller):
//   SELECTOR  result = value[index] + offset (index 0 to 5; another index gives 0)
//   DELTA     result = clamp((v1 * value1_mul / value1_div - v2 * value2_mul / value2_div) * result_mul / result_div,
//             min_clamp, max_clamp) in 64-bit integers; alert = BELOW_MIN / ABOVE_MAX when checked, else IN_RANGE
//   PID       while enabled, every update_timer ms: error = set_point - value * value_mul / value_div,
//             i = clamp(i + ki * error, min_i, max_i), p = kp * error, d = kd * (error - last error),
//             f = kff * ffwd * ffwd_mul / ffwd_div, result = int(p + i + d + f) * result_mul / result_div;
//             disabled, every output is 0 and the integral starts again
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace gwsim {

struct FunctionBlock {
    std::uint32_t type = 0;
    std::map<std::uint32_t, std::uint32_t> objects;  // (index << 8 | subindex) -> value
    std::uint64_t inputs[4] = {};
    std::uint64_t outputs[4] = {};
    bool reportOutputs = false;
    float integral = 0, lastError = 0;
    std::int64_t lastUpdateUs = -1;  // the PID's last update
};

// One field of a node's receive PDO that a mapped block output writes.
struct FieldWrite {
    int line = 0, node = 0, pdo = 0;  // pdo: the PDO number as the node counts it (1-based)
    int bit = 0, width = 32;
    std::uint32_t value = 0;
};

// A node's transmit PDO as it last reached the gateway (pdo 1-based); nothing when it never came.
using NodeInput = std::function<std::optional<std::uint64_t>(int line, int node, int pdo)>;

// A node field as a packed position of the controller would name it (line, node, PDO 0-based, bit, width),
// decoded from a descriptor's word index: 8 PDOs a node, or 4 slots a block on line 5.
struct FieldPosition {
    int line = 0, node = 0, pdo = 0, bit = 0, width = 32;
    bool output = false;
};
FieldPosition DecodeSource(std::uint32_t descriptor);
FieldPosition DecodeMapTarget(std::uint32_t descriptor);

// Runs every block once at nowUs; the ids of blocks whose outputs changed go to changed, the mapped outputs to
// writes (every map, changed or not, so that a PDO the controller sends is patched with the present value).
void RunBlocks(std::map<int, FunctionBlock>& blocks, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& maps,
               const NodeInput& nodeInput, std::int64_t nowUs, std::vector<int>& changed,
               std::vector<FieldWrite>& writes);

// The bits of a field in a 64-bit PDO value, and a field written into one.
std::uint32_t ReadField(std::uint64_t pdo, int bit, int width);
std::uint64_t WriteField(std::uint64_t pdo, int bit, int width, std::uint32_t value);

}  // namespace gwsim
