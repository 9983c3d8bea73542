#pragma once
// The dryer equipment of the machine ("machine type"): 0 none, 1 installed and 2 installed with a
// temperature sensor (model 8), 3 built-in dryer or fan heater, 4 "Calor-A V1.0", 5 "Calor-A V1.5",
// 6 "QV Brisa-E" with its own program, 7 a dryer linked over Modbus.
#include <cstdint>

#include "state/machine_model.h"

class QVFauto;

// By model code (rows) and the value of "Options.EnableDryer" (columns).
extern const std::int8_t MachineTypeTable[kMachineModelCount][8];

// The type of a model and option value; 0 for a model or value outside the table.
std::uint8_t GetMachineType(int modelCode, int enableDryer);
// The same for the running model and the current "Options.EnableDryer".
std::uint8_t GetMachineType();
std::uint8_t GetMachineType(const QVFauto* machine);
