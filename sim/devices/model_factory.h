#pragma once
// Device models by kind name, for tests, the device_node program and the simulated machines.
// Kinds: "io" (a small I/O node), "legacy_motion_plc" and "legacy_ink_supply_plc" (the older machines' two PLCs;
// "legacy_motion_plc_z_capping" is the motion PLC of the machines without a capping device), "vzb196" and
// "vzb183" (the wiper and carriage axis boards), "vzb184", "vzb224", "vzb112" (slots 1:106,2:131,3:105,4:105),
// "vzb184_pmu" (the ink-supply board with its pneumatics), "gfx4", "lxm32" (a Lexium 32 servo drive), "mkt" (an
// Axor MKT servo drive), "qva501" (a magnetic-tape position sensor), "vzb231" (temperature board), "vzb238" (keypad)
// and "flexi" (safety gateway); "flexi_ready" and "vzb184_pmu_air" are those of a belt machine at rest. A new device model adds its row to the table
// in model_factory.cpp;
// tests may add kinds of their own at run time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/device_model.h"

namespace qv::sim {

using ModelMaker = std::function<std::unique_ptr<DeviceModel>(std::uint8_t nodeId)>;

// Null for an unknown kind.
std::unique_ptr<DeviceModel> makeModel(const std::string& kind, std::uint8_t nodeId);
// False when the kind is taken.
bool registerModel(const std::string& kind, ModelMaker maker);
std::vector<std::string> modelKinds();

}  // namespace qv::sim
