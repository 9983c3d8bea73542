/*
 * Forwards page commands to a unit's driver, writing each one to the installed call log first, so
 * the log holds a call even while the driver is still working on it.
 */
#include "pages/unit_calls.h"

#include <atomic>

#include <fmt/format.h>

#include "automation/qvfdrv.h"
#include "frameworklib/core/hooks/call_log.h"

namespace {
std::atomic<qvf::CallLog*> pageCallLog{nullptr};
}  // namespace

void PageSetCallLog(qvf::CallLog* log) { pageCallLog = log; }

void PageRecordCall(const std::string& line) {
    // The pointer is loaded once, so a log removed between test and use cannot turn into a null
    // call.
    if (qvf::CallLog* log = pageCallLog.load()) log->Record(line);
}

int UnitSet(QVFdrv& unit, const char* name, const char* text, int value) {
    // Null texts are logged as empty because fmt rejects a null string; the driver still gets the
    // original pointers.
    PageRecordCall(fmt::format("Set({}, {}, {}, {})", unit.name, name ? name : "", text ? text : "", value));
    return unit.Set(name, text, value);
}

void UnitJog(QVFdrv& unit, int axis, int on, int mode, std::int32_t v1, std::int32_t v2, std::int32_t v3) {
    PageRecordCall(fmt::format("Jog({}, {}, {}, {}, {}, {}, {})", unit.name, axis, on, mode, v1, v2, v3));
    unit.Jog(axis, on, mode, v1, v2, v3);
}

void UnitHome(QVFdrv& unit, int axis, std::int32_t v1, std::int32_t v2) {
    PageRecordCall(fmt::format("Home({}, {}, {}, {})", unit.name, axis, v1, v2));
    unit.Home(axis, v1, v2);
}
