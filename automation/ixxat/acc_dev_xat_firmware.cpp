// A node's firmware written over CAN beside the CANopen master. Built once for each program: the x86 program
// (ORUfw) has no direct CAN layer, so there the operation does nothing.
#include "automation/ixxat/direct_can.h"
#include "automation/ixxat/ixxat_master.h"

int ACC_DEV_XAT::UpdateFirmware(const char* file) {
#ifdef QV_X86
    (void)file;
    return 0;
#else
    if (!file) return 1;
    return XAT_UpdateNodeFirmware(name, nodeId, file, true);
#endif
}
