#pragma once
// Restarts (CTRL_Init 2) of the program's machine on the stepped field bus (stepped_machine.h). The stepped machine
// runs no loop thread, so a restart's stop stops no bus: the nodes of the last build stay filed with the field bus,
// their outputs pointing into the units the build frees, and the next bus start would send them. While this object
// lives, each build deletes them as it begins (its "Initializing" event, before the units go), where on the machine
// the loop's stop has deleted them.
#include <cstdint>
#include <functional>
#include <utility>

#include "app/data/event_record.h"
#include "automation/fieldbus.h"
#include "machine/machine_hooks.h"

namespace qvtest {

class SteppedRestarts {
public:
    SteppedRestarts() {
        previous_ = machine_hooks::AddEventText.Install([this](std::int32_t code, const char* text, const char* notes) {
            if (code == kEventCodeInitializing) FieldBus::DeleteNodes();
            return previous_ ? previous_(code, text, notes) : 0;
        });
    }
    ~SteppedRestarts() { machine_hooks::AddEventText.Install(std::move(previous_)); }
    SteppedRestarts(const SteppedRestarts&) = delete;
    SteppedRestarts& operator=(const SteppedRestarts&) = delete;

private:
    std::function<std::int32_t(std::int32_t, const char*, const char*)> previous_;
};

}  // namespace qvtest
