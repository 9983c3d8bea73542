#pragma once
// Dictionaries of the older machines' two CAN PLCs, the motion PLC (node 103) and the ink-supply PLC
// (node 104). Both exchange four input and four output PDOs of 64 bits with the controller on the default
// COB-IDs, each PDO one 64-bit object:
//   0x2000 subs 1-4  u64 ro  the PLC's inputs to the controller (transmit PDOs 1-4, event-driven)
//   0x2100 subs 1-4  u64 rw  the controller's commands (receive PDOs 1-4)
//   0x2510           dom ro  status block (motion: 20 bytes, ink supply: 28 bytes; big-endian fields)
//   0x2500           dom rw  parameter block (100 bytes as the controller sends it)
//   0x4800           u8  rw  boot command: 0x28 hands the node to its boot loader
// Status block, motion PLC: offset 4 u32 status word, 14 u16 error code, 18 u16 firmware version.
// Status block, ink-supply PLC: byte 23 hardware type code, 24 u16 error code, 26 u16 firmware version.
#include <cstdint>

namespace qv::sim {

constexpr std::uint8_t kMotionPlcNode = 103;
constexpr std::uint8_t kInkSupplyPlcNode = 104;
constexpr std::uint16_t kPlcInputs = 0x2000, kPlcOutputs = 0x2100, kPlcStatus = 0x2510, kPlcParameters = 0x2500;
constexpr std::uint16_t kMotionPlcFirmware = 105;     // version 1.05
constexpr std::uint16_t kInkSupplyPlcFirmware = 100;  // version 1.00

const char* legacyMotionPlcDescription();
const char* legacyInkSupplyPlcDescription();

}  // namespace qv::sim
