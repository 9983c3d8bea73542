/*
 * Calls a start function until it succeeds or the attempts run out, logging failures that are not
 * waited for.
 */
#include "frameworklib/core/app/network_start.h"

#include "frameworklib/core/app/app_log.h"

bool StartNetworkLibrary(const std::function<std::int32_t()>& startup,
                         const std::function<void(std::uint32_t)>& sleep, std::int32_t maxAttempts) {
    std::int32_t busy = 0;
    for (std::int32_t attempt = 0; attempt < maxAttempts; ++attempt) {
        std::int32_t rc = startup();
        if (rc == 0) return true;
        // busy is not reset between tries: 20 busy answers make 19 waits, 9.5 seconds in all.
        if ((rc == kNetworkInProgress || rc == kNetworkNotReady) && ++busy != 5) {
            sleep(kNetworkRetryMs);
            continue;
        }
        qvf::appLog("Network interface error: %d", rc);
    }
    qvf::appLog("Network interface not started after %d attempts", maxAttempts);
    return false;
}

std::int32_t NetworkLibraryStartup() { return 0; }
