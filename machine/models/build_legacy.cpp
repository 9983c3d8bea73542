/*
 * Creates the older machines' motion PLC, ink-supply PLC and washer, adds each to the machine's
 * devices and puts it in its slot. BuildLegacy picks them by switches and model traits. A unit
 * whose creation gives null is skipped, and the others are still built.
 */
#include "machine/models/build_legacy.h"

#include "automation/qvfauto.h"
#include "machine/legacy/legacy_errors.h"
#include "machine/legacy/legacy_ink_supply_plc.h"
#include "machine/legacy/legacy_motion_plc.h"
#include "machine/legacy/legacy_washer_unit.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"

void BuildLegacyInkSupply(PLOTTER& m) {
    // The trait changes only the first argument: both variants share the name, the number 104 and
    // the address.
    Legacy_InkSupply_PLC* ink = Legacy_InkSupply_PLC::Create(ModelTraits().inkSupply3Plc ? "InkSupply3" : "InkSupply",
                                                             "InkSupply", 104, "ixxat_can:104");
    if (!ink) return;
    m.AddDevice(ink);
    m.InkSupplyUnit = ink;
    RegisterLegacyInkSupplyErrors();
}

void BuildLegacyWasher(PLOTTER& m) {
    auto* washer = DeviceDriver::Create<Legacy_WasherUnit>("Washer", 0);
    if (!washer) return;
    m.AddDevice(washer);
    m.WasherSlot = washer;
}

void PLOTTER::BuildLegacy() {
    // These machines have no safety gateway: its status flags read as healthy.
    SafetyGatewayStatus = 1;
    SafetyGatewayOperational = 1;
    const MachineTraits& traits = ModelTraits();
    if (!NoMotion()) {
        Legacy_Motion_PLC* motion =
            Legacy_Motion_PLC::Create(traits.motion3Plc ? "Motion3" : "Motion", "Motion", 103, "ixxat_can:103");
        if (motion) {
            AddDevice(motion);
            MotionUnit = motion;
            // One driver serves three axes, told apart by index: 0 for X, 1 for media, 2 for Z.
            // Each axis slot takes it through AddRef.
            XAxisUnit = QVFdrv::AddRef(this, motion);
            XAxisIndex = 0;
            MediaAxisUnit = QVFdrv::AddRef(this, motion);
            MediaAxisIndex = 1;
            ZAxisUnit = QVFdrv::AddRef(this, motion);
            ZAxisIndex = 2;
            motion->Set("CheckDriverFault", "0", traits.checksDriverFault ? 1 : 0);
            RegisterLegacyMotionErrors();
        }
    }
    if (!AutomationSwitch("-no_inksupply")) BuildLegacyInkSupply(*this);
    // Depends on the trait alone, so a machine run without motion or ink supply still gets its
    // washer.
    if (traits.washer) BuildLegacyWasher(*this);
}
