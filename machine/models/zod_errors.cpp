/*
 * Decides which driver errors reach the operator. For a halted drive, the device number is turned
 * into an axis and the axis into the PLOTTER's drive, for which a fault reset is requested. The
 * error is then dropped, or replaced by the SafePLC stop for the Z axis or a moving X carriage.
 * One washer message depends on the drawer and the emergency stop; everything else passes
 * unchanged.
 */
#include "machine/models/zod_errors.h"

#include <cstdlib>

#include "automation/qvfdrv.h"
#include "frameworklib/core/app/error_registry.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/units/fault_reset.h"
#include "machine/plotter.h"

namespace {

constexpr std::int32_t kDriverHalted = 510, kStoActive = 515;
constexpr std::int32_t kSafePlcStop = 72;
// Above this carriage speed a halted drive is an interrupted move the operator must see.
constexpr std::int32_t kMovingSpeed = 20;
// The washer control module's "drawer" fault: real only while the drawer is in and no emergency is on.
constexpr std::int32_t kWasherControl = 107, kWasherDrawerValue = 13088;

std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}

enum class Axis { None, X, Y, Z, Roll, Unwinder };

// Three device numbers share the one Z drive. An unknown number gives None, and its error passes
// on without a reset.
Axis axisOf(std::int32_t device) {
    switch (device) {
    case 111: return Axis::X;
    case 112: return Axis::Y;
    case 13:
    case 113:
    case 213: return Axis::Z;
    case 20012: return Axis::Roll;
    case 214: return Axis::Unwinder;
    default: return Axis::None;
    }
}

QVFdrv* unitOf(PLOTTER& m, Axis axis) {
    switch (axis) {
    case Axis::X: return m.XAxisUnit;
    case Axis::Y: return m.MediaAxisUnit;
    case Axis::Z: return m.ZAxisUnit;
    case Axis::Roll: return m.MovingRollUnit;
    case Axis::Unwinder: return m.UnwinderUnit;
    case Axis::None: break;
    }
    return nullptr;
}

// Without an application to look up the text, the record is blanked and keeps only the code.
void rewriteAsSafePlcStop(ErrorRecord& error) {
    if (const QVFapp* app = QVFapp::Instance()) {
        app->LookupError(error, kSafePlcStop, 0, 0, 0, nullptr);
        return;
    }
    error = ErrorRecord{};
    error.code = kSafePlcStop;
}

}  // namespace

bool ZOD_OnError(ErrorRecord& error) {
    PLOTTER& m = Plotter();
    if (error.code == kDriverHalted || error.code == kStoActive) {
        EventLogger::Instance().Printf(controlLog(), "ZOD_OnError: unit=%d code=%d", error.deviceId, error.code);
        // Dropped at once, as device 20012 is too, since a roll is never rewritten.
        if (error.deviceId == 20016) {
            UnitFaultResets().Request(m.MovingRollUnit);
            return false;
        }
        const Axis axis = axisOf(error.deviceId);
        if (axis != Axis::None) {
            UnitFaultResets().Request(unitOf(m, axis));
            // A carriage moving either way was interrupted; the sign only tells the direction.
            const bool xMoving =
                axis == Axis::X && m.XAxisUnit && std::abs(m.XAxisUnit->axes[m.XAxisIndex].actualSpeed) > kMovingSpeed;
            // A speed of -35 counts as moving, exactly 20 does not. Z is shown even at standstill.
            if (xMoving || axis == Axis::Z) {
                rewriteAsSafePlcStop(error);
                return true;
            }
            return false;
        }
    }
    if (error.code == 500 && error.deviceId == kWasherControl && error.value1 == kWasherDrawerValue)
        return !m.EmergencyStop && m.DrawerInPosition;
    return true;
}
