/*
 * Defines the application's shared values and publishes six of them by name, also adding them to a
 * link when one is given.
 */
#include "state/app_state.h"

#include "frameworklib/core/net/qvfshare.h"

std::atomic<std::uint8_t> IdleBlocked{0};
std::atomic<std::uint8_t> PressureRollQuestion{0};
std::atomic<std::int32_t> PrintEnd{0};

QVFvar<bool> PrintingON;
QVFvar<int> MediaFeeding;
QVFvar<float> MediaFeedingSpeed;
QVFvar<std::uint8_t> MediaIsMoving;
QVFvar<double> MediaFeedForward;
QVFvar<float> AverageProductionSpeed;
QVFvar<int> MachineIsWide;

void PublishBootVariables(QVFshare* link) {
    struct Row {
        const char* name;
        QVFshvar& variable;
    };
    // Each row refers to the global itself, so one loop serves variables of different value types.
    // MachineIsWide has no row and is not published here.
    const Row rows[] = {
        {"MediaFeeding", MediaFeeding},         {"MediaIsMoving", MediaIsMoving},
        {"MediaFeedingSpeed", MediaFeedingSpeed}, {"MediaFeedForward", MediaFeedForward},
        {"PrintingON", PrintingON},             {"AverageProductionSpeed", AverageProductionSpeed},
    };
    for (const Row& r : rows) {
        r.variable.publish(r.name, false);
        if (link) link->AddVariable(r.name, r.variable, false);
    }
}
