#pragma once
// The print engine's lines about the head controllers go to the log source "HeadDriver", those of the cleaning
// and of the head controllers' commands to "Control" (the machine's), the others (job start, intake, conversion,
// pipeline) to "PrintEngine".
#include <cstdint>

#include "frameworklib/core/log/event_logger.h"

namespace printengine {
std::int32_t HeadDriverLog();
std::int32_t PrintEngineLog();
std::int32_t ControlLog();
}

#define HLOG(...) EventLogger::Instance().Printf(printengine::HeadDriverLog(), __VA_ARGS__)
#define PLOG(...) EventLogger::Instance().Printf(printengine::PrintEngineLog(), __VA_ARGS__)
#define CLOG(...) EventLogger::Instance().Printf(printengine::ControlLog(), __VA_ARGS__)
