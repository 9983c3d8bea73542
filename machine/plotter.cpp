#include "machine/plotter.h"

#include "automation/control/qvfpid.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/error_registry.h"
#include "frameworklib/core/control/time_source.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine/machine_env.h"
#include "machine/models/zod_errors.h"

std::atomic<std::uint32_t> MachineStatusFlags{0};
std::uint32_t PrintBlockingMask = kPrintBlockingMask;
std::uint32_t MediaBlockingMask = kMediaBlockingMask;
std::uint32_t LocalPageMask = kLocalPageMask;
std::uint32_t AcknowledgedFlags = 0;
std::uint32_t AcknowledgeableMask = kAcknowledgeableMask;

MachineStatus MachineStatusLine;
std::atomic<std::int32_t> CarriageAccel{0}, CarriageDecel{0};
std::atomic<std::int32_t> BeltAccel{0}, BeltDecel{0};
std::atomic<std::int64_t> IdleSince{0}, LastPowerOffTime{0};
std::string MachineOptionsText;
std::atomic<std::int32_t> UwOpModeCounter{0};
std::atomic<std::uint8_t> ZHeadsBusy{0};
std::atomic<std::uint8_t> MovingRollRequest{0};
std::atomic<std::uint8_t> WasherSlowRestart{0}, MediaEndFlag{0}, BladeCleaningRequest{0};
std::atomic<bool> FindDiametersRunning{false};
std::atomic<std::uint8_t> SingleInkChannel{0};
std::atomic<std::int32_t> InkTankMode{0};
std::atomic<std::int32_t> InkLoadingTimeout{0};
std::atomic<std::int32_t> InkTempSensorRange{0};
std::atomic<std::int32_t> InkSupplyPulseCountdown{0};
std::atomic<std::uint8_t> RecirculationPump{0};
std::atomic<std::uint8_t> PmuTestMode{0};
std::atomic<std::uint8_t> PmuReady{0};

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
