#include "frameworklib/monitors/automation_view.h"

#include "automation/qvfauto.h"
#include "frameworklib/core/control/performance_counter.h"

namespace hudview {

bool LoopRunning() {
    QVFauto* automation = QVFauto::Instance();
    return automation && automation->IsRunning();
}

double TicksToMilliseconds(std::int64_t ticks) {
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(qvf::control::PerformanceFrequency());
}

std::vector<std::string> PidNames() {
    std::vector<std::string> names;
    QVFpid::ForEach([&](QVFpid& pid) { names.push_back(pid.Name()); });
    return names;
}

}  // namespace hudview
