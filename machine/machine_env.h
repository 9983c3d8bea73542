#pragma once
// What the command layer reads of the program's set-up: the model code, the simulation switches, parameters
// by key or id, and the millimetre to encoder-count conversions.
#include <cstdint>
#include <string>
#include <vector>

#include "state/machine_model.h"

// The running machine's model code (0 to 14); what the machine has is read from ModelTraits().
int ModelCode();
// Short names for the traits the command layer asks most.
bool IsLegacyCappingModel();
bool IsWasherModel();
bool IsBuiltinRollModel();
bool IsWiperDriveModel();

// Switches: "-no_ctrl", "-no_heads", "-no_motion", "-uv".
bool ControllerSimulation();
bool HeadsSimulation();
bool NoMotion();
bool UvOption();

// A parameter's value by key or by id; 0 when there is no such parameter (named once in the log).
double ParmValue(const char* key);
int ParmInt(const char* key);
double ParmValueById(std::int32_t id);
// The keys (and "id N") read so far that nothing declared.
std::vector<std::string> ParmsReadUndeclared();

// int(mm x resolution / 25.4) on the carriage, carriage-height and belt resolutions.
int XMm(double mm);
int ZMm(double mm);
int BeltMm(double mm);
