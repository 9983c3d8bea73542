#pragma once
// An application object that records the errors offered to it: the switches it starts with, then each error's
// code and whole record, kept under a lock since the automation loop and the bus threads raise them too. It
// answers `accept`, or hands the error on (to the machine's command layer, say) and answers what that answers.
// RecordingAppOf<KvrApp> is the common test application of the suites below the program (target test_app, with
// the application's library alone); RecordingAppOf<KvrProgram> records for the program's own.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"

template <class App>
class RecordingAppOf : public App {
public:
    using HandOn = std::function<bool(const ErrorRecord&)>;

    // switches: the command line after the program's name.
    explicit RecordingAppOf(std::vector<std::string> switches = {}, HandOn handOn = {}) : handOn_(std::move(handOn)) {
        switches.insert(switches.begin(), "ORUfw64");
        this->ParseCommandLine(switches);
    }
    bool SetError(const ErrorRecord& e) override {
        {
            std::lock_guard lock(mutex);
            codes.push_back(e.code);
            records.push_back(e);
        }
        return handOn_ ? handOn_(e) : accept.load();
    }
    std::vector<int> Codes() {
        std::lock_guard lock(mutex);
        return codes;
    }
    std::vector<ErrorRecord> Records() {
        std::lock_guard lock(mutex);
        return records;
    }
    void Clear() {
        std::lock_guard lock(mutex);
        codes.clear();
        records.clear();
    }

    std::atomic<bool> accept{true};
    std::mutex mutex;
    std::vector<int> codes;
    std::vector<ErrorRecord> records;

private:
    HandOn handOn_;
};

using RecordingApp = RecordingAppOf<QVFapp>;
