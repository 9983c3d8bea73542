/*
 * Passes a service's start value to the installed recorder and returns its verdict, or false when
 * none is installed.
 */
#include "platform/services/service_settings.h"

#include <mutex>

namespace qv::platform {

namespace {
std::mutex recorderMutex;
ServiceStartRecorder recorder;
}  // namespace

bool SetServiceStart(const std::string& service, std::uint32_t value) {
    ServiceStartRecorder target;
    {
        // Copied under the lock but called outside it, so a recorder may itself call
        // SetServiceStartRecorder.
        std::lock_guard lock(recorderMutex);
        target = recorder;
    }
    return target && target(service, value);
}

void SetServiceStartRecorder(ServiceStartRecorder r) {
    std::lock_guard lock(recorderMutex);
    recorder = std::move(r);
}

}  // namespace qv::platform
