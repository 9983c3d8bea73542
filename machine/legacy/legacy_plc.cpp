/*
 * Sets the automation and CAN-bus timing for the older PLCs, then makes their guarded node and
 * ties four receive and four transmit PDOs to in_ and out_.
 */
#include "machine/legacy/legacy_plc.h"

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"

LegacyPlc::LegacyPlc(const char* deviceName, int unitNumber, const char* address)
    : DeviceDriver(deviceName, unitNumber) {
    if (QVFauto* automation = QVFauto::Instance()) {
        automation->slowThresholdMs = 100;
        automation->periodSelector = 1;
    }
    FieldBus::canBitRate = 1;
    FieldBus::guardTime = 1000;
    FieldBus::lifeFactor = 4;
    FieldBus::keepNodes = 1;
    // Stops here without a node, because the PDO calls dereference it.
    if (!CreateBusNode(address, accdev::kNodeGuarded | 0x08, {}, nullptr)) return;
    for (int i = 0; i < 4; ++i) node->AddRxPDO(in_[i], 0, accdev::kRxDirect);
    for (int i = 0; i < 4; ++i) node->AddTxPDO(out_[i], 0);
}
