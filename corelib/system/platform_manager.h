#pragma once
#include "corelib/singleton.h"
#include "corelib/system/platform_linux.h"

namespace qv::system {

// The one platform object of the process.
class PlatformManager : public Singleton<PlatformManager>::Dynamic, public PlatformLinux {
protected:
    PlatformManager() : PlatformLinux(nullptr) {}
    ~PlatformManager() override = default;
};

}  // namespace qv::system
