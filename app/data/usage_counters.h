#pragma once
// The files of the machine's identity ("info.dat") and lifetime counters ("counters2.dat", and the older
// "counters.dat"); the records are in state/usage_counters.h.
#include <string>

#include "state/usage_counters.h"

namespace counters {
constexpr const char* kFile = "counters2.dat";
constexpr const char* kLegacyFile = "counters.dat";
constexpr const char* kInfoFile = "info.dat";
// Carriage travel of one scan, taken over from the older counters (millimetres).
constexpr double kLegacyScanTravel = 1200;

// Reads "counters2.dat" into a cleared block; a shorter file leaves the rest 0 and is reported and kept as
// ".bad". False when it cannot be opened.
bool Read(const std::string& path, UsageCounters& counters);
// Takes over the values of an older "counters.dat" into a cleared block. False when it cannot be opened.
bool ReadLegacy(const std::string& path, UsageCounters& counters);
// Writes the whole block safely (temporary file, rename, then the commit).
bool Write(const std::string& path, const UsageCounters& counters);
// Reads "info.dat" into a cleared block (a shorter file is reported). False when it cannot be opened.
bool ReadInfo(const std::string& path, MachineInfo& info);
bool WriteInfo(const std::string& path, const MachineInfo& info);
}  // namespace counters

// Rewrites an order number as "%d-%02d/%02d" (with a unit number 1 to 4) or "%d/%02d": 1 when the text
// changed, 0 when it was normal already, 2 when it is no order number (the text stays).
std::int32_t NormalizeOrderId(std::string& text);
