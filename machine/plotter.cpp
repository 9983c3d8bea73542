#include "machine/plotter.h"

#include "automation/control/qvfpid.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/error_registry.h"
#include "frameworklib/core/control/time_source.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine/machine_env.h"
#include "machine/models/zod_errors.h"

void ResetMachineStatusMasks() {
    PrintBlockingMask = kPrintBlockingMask;
    MediaBlockingMask = kMediaBlockingMask;
    LocalPageMask = kLocalPageMask;
    AcknowledgedFlags = 0;
    AcknowledgeableMask = kAcknowledgeableMask;
}

PmuRecord::PmuRecord() : Pid(std::make_unique<QVFpid>()) {}
PmuRecord::~PmuRecord() = default;

namespace {
// Every thread reaches the machine object through this.
std::atomic<PLOTTER*> current{nullptr};
}

PLOTTER::PLOTTER() {
    current = this;
    init();
}

PLOTTER::PLOTTER(NeverBuilt) : QVFauto(Unregistered{}) { init(); }

void PLOTTER::init() {
    WiperEvent.Set();
    for (FilterElement& f : InputFilters) f = FilterElement{};
    for (FilterElement& f : ExternalUnits) f = FilterElement{};
}

PLOTTER::~PLOTTER() {
    PLOTTER* self = this;
    current.compare_exchange_strong(self, nullptr);
}

bool PLOTTER::OnError(ErrorRecord& error) {
    if (error.code == 71) {
        // A fold under the carriage: lift it clear of the media at once.
        int target = ParmInt("Motion.Carriage.WipingPositionZ") +
                     static_cast<int>(4 * ParmValue("Motion.CarriageHeight.EncoderResolution") / 25.4);
        QVFauto::MoveAxis(0, ZAxisUnit, 0, 0, target, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    }
    if (ModelTraits().family == MachineFamily::ServoBelt) return ZOD_OnError(error);
    return true;
}

void PLOTTER::OnStatusText(const char* text) { CTRL_SetStatusText(text, false, -1); }

PLOTTER& Plotter() {
    if (PLOTTER* machine = current.load()) return *machine;
    // The program defines its machine object before start-up; a caller that comes first, or one that comes after
    // that object has gone, gets this one.
    static PLOTTER fallback;
    current = &fallback;
    return fallback;
}

std::int64_t TimeNow(std::int64_t* out) {
    std::int64_t now = qvf::control::WallClockSeconds();
    if (out) *out = now;
    return now;
}

int DriverAxisState(QVFdrv* unit) { return unit ? unit->GetAxisState(0) : 0; }

bool DriverVelocityMode(QVFdrv* unit) { return unit && unit->IsVelocityMode(0); }
