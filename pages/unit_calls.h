#pragma once
// The calls pages make straight to a unit's driver (the diagnostics pages: set, jog, home), each recorded in
// the pages' call log when one is installed, and the log itself, where a test sees what pages sent.
#include <cstdint>
#include <string>

class QVFdrv;
namespace qvf {
class CallLog;
}

// Where the pages' own calls are recorded; null records nothing.
void PageSetCallLog(qvf::CallLog* log);
void PageRecordCall(const std::string& line);

int UnitSet(QVFdrv& unit, const char* name, const char* text, int value);
void UnitJog(QVFdrv& unit, int axis, int on, int mode, std::int32_t v1, std::int32_t v2, std::int32_t v3);
void UnitHome(QVFdrv& unit, int axis, std::int32_t v1, std::int32_t v2);
