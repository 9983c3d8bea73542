#include "corelib/threads/steady_executor.h"

namespace qv::threads {

ISteadyExecutor::ISteadyExecutor(std::uint32_t periodMilliseconds) : period_(periodMilliseconds) {}

void ISteadyExecutor::stop() {
    // The stop request comes first: a loop that is just starting re-activates the scheduler, and must then
    // find the request instead of sleeping a whole period.
    bool requested = requestStop();
    scheduler_.stop();
    if (requested) join();
}

void ISteadyExecutor::run() {
    scheduler_.reset();
    while (scheduler_.isActive()) {
        if (isStopRequested()) break;
        if (!step()) scheduler_.waitFor(period_.load());
    }
}

}  // namespace qv::threads
