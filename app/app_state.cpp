/*
 * Defines the shared status variables and gives each QVFvar its text name, registering it with a
 * share link when there is one. IdleBlocked is a plain atomic and stays out of the table, so it is
 * not published here.
 */
#include "app/app_state.h"

#include "frameworklib/core/net/qvfshare.h"

std::atomic<std::uint8_t> IdleBlocked{0};

QVFvar<bool> PrintingON;
QVFvar<int> MediaFeeding;
QVFvar<float> MediaFeedingSpeed;
QVFvar<std::uint8_t> MediaIsMoving;
QVFvar<double> MediaFeedForward;
QVFvar<float> AverageProductionSpeed;

void PublishBootVariables(QVFshare* link) {
    struct Row {
        const char* name;
        QVFshvar& variable;
    };
    const Row rows[] = {
        {"PrintingON", PrintingON},       {"MediaFeeding", MediaFeeding},
        {"MediaFeedingSpeed", MediaFeedingSpeed}, {"MediaIsMoving", MediaIsMoving},
        {"MediaFeedForward", MediaFeedForward},   {"AverageProductionSpeed", AverageProductionSpeed},
    };
    for (const Row& r : rows) {
        r.variable.SetName(r.name);
        // A null link still leaves every variable in the table named.
        if (link) link->AddVariable(r.name, r.variable, false);
    }
}
