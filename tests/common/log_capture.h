#pragma once
// Reads back what was logged through the process's event logger since the capture began.
#include <string>
#include <vector>

#include "frameworklib/core/log/event_logger.h"

namespace qvtest {

class LogRingCapture {
public:
    LogRingCapture() : start_(EventLogger::Instance().HeadCount()) {}
    // "source text" for each entry logged since the capture began.
    std::vector<std::string> Lines() const { return Read(true); }
    // The text alone of each entry logged since the capture began.
    std::vector<std::string> Texts() const { return Read(false); }
    // Whether an entry logged since the capture began holds the text.
    bool Holds(const std::string& text) const {
        for (const std::string& line : Texts())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::vector<std::string> Read(bool withSource) const {
        EventLogger& log = EventLogger::Instance();
        std::vector<std::string> lines;
        for (std::int32_t c = start_, head = log.HeadCount(); c != head; ++c) {
            const LogEntry& e = log.Entry(c);
            lines.push_back(withSource ? std::string(log.SourceName(e.source)) + " " + e.text : std::string(e.text));
        }
        return lines;
    }

    std::int32_t start_;
};

}  // namespace qvtest
