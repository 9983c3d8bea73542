#pragma once
// Restarts (CTRL_Init 2) on a stepped machine (stepped_machine.h). The rig runs no loop thread, so the loop's stop
// leaves the bus nodes of the units a restart releases in place; this puts back what the loop's stop does to them.
#include <cstdint>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"

namespace qvtest {

// While it lasts, a restart's build drops the bus nodes of the units it released as it makes its first node, as the
// loop's stop would have, before a cycle or the bus's start reaches the freed units through them.
class SteppedRestarts {
public:
    SteppedRestarts() {
        for (std::uint16_t kind : {accdev::KindIxxat, accdev::KindGateway}) {
            made()[kind] = FieldBus::GetNodeFactory(kind);
            FieldBus::RegisterNodeFactory(kind, &SteppedRestarts::create);
        }
    }
    ~SteppedRestarts() {
        for (std::uint16_t kind : {accdev::KindIxxat, accdev::KindGateway})
            FieldBus::RegisterNodeFactory(kind, made()[kind]);
    }
    SteppedRestarts(const SteppedRestarts&) = delete;
    SteppedRestarts& operator=(const SteppedRestarts&) = delete;

private:
    // The rig's own factories, by node kind.
    static FieldBus::NodeFactory (&made())[accdev::KindGateway + 1] {
        static FieldBus::NodeFactory factories[accdev::KindGateway + 1] = {};
        return factories;
    }
    static ACC_DEV* create(const char* address) {
        bool released = FieldBus::NodeCount() > 0;
        for (int i = 0; i < FieldBus::NodeCount() && released; ++i)
            released = !FieldBus::Node(i) || !FieldBus::Node(i)->driver;
        if (released) FieldBus::DeleteNodes();
        return made()[accdev::ParseDeviceAddress(address).kind](address);
    }
};

}  // namespace qvtest
