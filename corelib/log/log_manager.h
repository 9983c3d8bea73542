#pragma once
#include "corelib/object.h"
#include "corelib/singleton.h"

namespace qv::log {

// The log dispatcher; created by qv::initialize when its flag asks for it.
class LogManager : public Singleton<LogManager>::Dynamic, public Object {
protected:
    LogManager();
    ~LogManager() override;
};

}  // namespace qv::log
