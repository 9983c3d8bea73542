#pragma once
// A VZB axis board driver on the stepped bus against the board model, one automation cycle per step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "drivers/vzb_axis_board.h"
#include "recording_app.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "sim/devices/vzb_motion_board.h"
#include "sim/stepped/cycle_stepper.h"

namespace vzbtest {

using qv::sim::VzbMotionBoard;
constexpr std::int64_t kPeriodUs = 2000;

inline std::string address(int node) { return "ixxat_can:" + std::to_string(node); }

// Command words as they changed, from the cycle the recording starts.
struct CommandLog {
    std::vector<std::uint16_t> words;
    void note(std::uint16_t w) {
        if (words.empty() || words.back() != w) words.push_back(w);
    }
};

inline std::string hex(const std::vector<std::uint16_t>& v) {
    std::ostringstream s;
    for (std::uint16_t w : v) s << std::hex << "0x" << w << ' ';
    return s.str();
}

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::filesystem::path goldenPath(const char* name) {
    return std::filesystem::path(QV_TEST_DIR) / "golden" / name;
}

// Runs the test in another working folder (firmware files are looked up under "Updates" there).
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(p);
    }
    ~InFolder() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

// One bus with its models and drivers; built fresh for every case.
class Rig {
public:
    Rig() {
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        QVFdrv::RegisterAxisErrors();
        stepper.setPeriodUs(kPeriodUs);
        stepper.add([this](std::int64_t now) { bus.step(now); });
    }
    ~Rig() {
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
    }
    std::shared_ptr<VzbMotionBoard> addModel(VzbMotionBoard::Kind kind, int node, int version = 0) {
        auto m = std::make_shared<VzbMotionBoard>(kind, static_cast<std::uint8_t>(node), version);
        bus.add(address(node), m);
        return m;
    }
    // Cycles until the condition holds; the command word of each cycle goes to the log.
    bool runUntil(VzbAxisBoard& d, const std::function<bool()>& done, int maxCycles, CommandLog* log = nullptr) {
        for (int i = 0; i < maxCycles; ++i) {
            stepper.run(1);
            if (log) log->note(d.commandWord());
            if (done()) return true;
        }
        return false;
    }
    void run(VzbAxisBoard& d, int cycles, CommandLog* log = nullptr) {
        runUntil(d, [] { return false; }, cycles, log);
    }
    // Errors raised so far, "code/sub".
    std::vector<std::string> errors() {
        std::lock_guard lock(app.mutex);
        std::vector<std::string> out;
        for (const ErrorRecord& r : app.records) out.push_back(std::to_string(r.code) + "/" + std::to_string(r.value1));
        return out;
    }

    RecordingApp app;
    QVFauto automation;
    qv::sim::CycleStepper stepper{&automation};
    qv::sim::SteppedBus bus;
};

}  // namespace vzbtest
