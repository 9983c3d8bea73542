/*
 * Keeps recorded call lines in order behind a mutex. Readers get copies, so they can go through
 * them while other threads record.
 */
#include "frameworklib/core/hooks/call_log.h"

namespace qvf {

void CallLog::Record(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> CallLog::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// An empty prefix matches every line.
std::vector<std::string> CallLog::Lines(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

void CallLog::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace qvf
