#pragma once
// An application object that records the errors offered to it, for the automation tests.
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"

class RecordingApp : public QVFapp {
public:
    explicit RecordingApp(std::vector<std::string> switches = {}) {
        switches.insert(switches.begin(), "ORUfw64");
        ParseCommandLine(switches);
    }
    bool SetError(const ErrorRecord& e) override {
        std::lock_guard lock(mutex);
        codes.push_back(e.code);
        records.push_back(e);
        return true;
    }
    std::vector<int> Codes() {
        std::lock_guard lock(mutex);
        return codes;
    }
    std::mutex mutex;
    std::vector<int> codes;
    std::vector<ErrorRecord> records;
};
