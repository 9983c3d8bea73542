#pragma once
// The fault table of a belt machine run end to end against its device models: for a device of each kind, its
// silence, a lost heartbeat (the gateway's guarding of it fails), its own fault report (EMCY), SDO aborts and a
// stuck handshake bit, once while the machine rests and once while the motion the device concerns runs. Each
// case must raise its error, stop that motion, never leave a command or the loop hanging, and the machine must
// start again (the restart path, then the start-up sequence) once the fault is cleared.
//
// The machine must have been built and started from a BeltRig in this process, with an application object
// that records the errors it accepts.
#include <functional>
#include <string>
#include <vector>

namespace qv::sim {
class DeviceModel;
}
namespace beltrig {
class BeltRig;
}

namespace faults {

enum class Fault { Silence, LostHeartbeat, Emcy, SdoAbort, StuckBit };
enum class Phase { Idle, Moving };
const char* Name(Fault fault);
const char* Name(Phase phase);
const std::vector<Fault>& AllFaults();

// The motion a device concerns, run by its command (or its unit's request where no command exists).
enum class Motion { Carriage, Belt, Height, Wiper, Washer, Unwinder, Roll, ExtRolls };

struct Kind {
    const char* label;   // the device kind
    const char* device;  // the node name of the device of that kind in the rig
    Motion motion;
    // The device's own fault report; null: the device reports none (a bare emergency message is sent).
    void (*emcy)(qv::sim::DeviceModel& model);
    // A handshake bit stuck (true) and released (false); null: the device's protocol has none.
    void (*stuck)(qv::sim::DeviceModel& model, bool on);
    // The drive takes its encoder refresh by SDO while running (the SDO abort meets it before the next start).
    bool runtimeSdo;
    // Why its own fault report at rest raises no error, when its driver logs and resets it there instead.
    const char* quietAtRest = nullptr;
    // ... and during a motion too: a report the machine shows on its service page, not as an error.
    bool quietWhileMoving = false;
    // Takes away a fault report that stays in the device until its cause is mended (the operator's repair);
    // none: the device's own reset clears it.
    void (*emcyClear)(qv::sim::DeviceModel& model) = nullptr;
};

// One device of each kind of the belt machine of model 12.
const std::vector<Kind>& Kinds();
const Kind* FindKind(const std::string& device);

struct Outcome {
    std::vector<std::string> errors;  // the errors the application accepted after the fault
    bool injected = true;             // false: the device has no such fault (nothing to run)
    bool moved = true;                // the motion was under way when the fault came
    bool raised = false;
    bool commandReturned = true;
    int commandMs = 0;
    bool stopped = true;      // the motion concerned came to rest
    bool loopStalled = false; // cycles stopped without a fatal field-bus error
    bool loopEnded = false;   // the loop ended on a fatal field-bus error (by design)
    // A start with the SDO abort still present: it ended (no hang) and raised an error; whether the drivers
    // refused the start is theirs to say (a configuration that could not be written or read).
    bool startEnded = true;
    std::vector<std::string> startErrors;
    bool startRefused = false;
    bool restarted = false;   // ready again after the fault was cleared
    std::string note;
    bool ok() const;
    std::string Summary() const;
};

class Campaign {
public:
    // errors: "code/value1 device text" of each error the application accepted; clear forgets them.
    Campaign(beltrig::BeltRig& rig, std::function<std::vector<std::string>()> errors, std::function<void()> clear);

    // The machine ready (printer state 3 with its loop running); restarts it when it is not. False when it
    // cannot be made ready.
    bool Ready();
    Outcome Run(const Kind& kind, Fault fault, Phase phase);

private:
    bool restart();
    void prepareMotion();

    beltrig::BeltRig& rig_;
    std::function<std::vector<std::string>()> errors_;
    std::function<void()> clear_;
};

}  // namespace faults
