#include "app/app_state.h"

#include "frameworklib/core/net/qvfshare.h"

std::atomic<std::uint8_t> IdleBlocked{0};
MediaRecord CurrentMediaRecord;

QVFvar<bool> PrintingON;
QVFvar<int> MediaFeeding;
QVFvar<float> MediaFeedingSpeed;
QVFvar<std::uint8_t> MediaIsMoving;
QVFvar<double> MediaFeedForward;
QVFvar<float> AverageProductionSpeed;

int MediaRecord::Tension() const {
    int t = tension.load();
    if (t < 10) return 50;
    return t > 100 ? 100 : t;
}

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
        if (link) link->AddVariable(r.name, r.variable, false);
    }
}
