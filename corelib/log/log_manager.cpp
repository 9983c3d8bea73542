#include "corelib/log/log_manager.h"

namespace qv::log {

LogManager::LogManager() = default;
LogManager::~LogManager() = default;

}  // namespace qv::log
