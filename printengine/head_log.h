#pragma once
// The print engine's lines about the head controllers go to the log source "HeadDriver".
#include <cstdint>

#include "frameworklib/core/log/event_logger.h"

namespace printengine {
std::int32_t HeadDriverLog();
}

#define HLOG(...) EventLogger::Instance().Printf(printengine::HeadDriverLog(), __VA_ARGS__)
