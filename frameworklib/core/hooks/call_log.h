#pragma once
// A record of calls into a neighbouring subsystem, one text line per call ("HEAD_SetState(2)"), so that a
// test can see what the machine called. The subsystems that record look up the installed log on each call.
#include <mutex>
#include <string>
#include <vector>

namespace qvf {

class CallLog {
public:
    void Record(std::string line);
    std::vector<std::string> Lines() const;
    // Lines that begin with the prefix (the calls of one function).
    std::vector<std::string> Lines(const std::string& prefix) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace qvf
