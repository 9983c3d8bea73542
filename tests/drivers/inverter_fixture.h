#pragma once
// A driver of an inverter or I/O module on the stepped bus against its device model: the bus started past
// its restart delay, the blocking waits of the driver moving simulated time, errors recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "automation/fieldbus.h"
#include "drivers/device_driver.h"
#include "recording_app.h"
#include "stepped_board.h"
#include "test_util.h"

class InverterBench : public SteppedBoard {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directories("DeviceConfigs");
        FieldBus::SetClock(pastRestartDelay, [](std::uint32_t) {});
        SteppedBoard::SetUp();
        QVFdrv::RegisterAxisErrors();
        current_ = this;
        drivers::SetSleep([](std::uint32_t ms) {
            // The device goes on working while the driver's caller waits for it.
            current_->stepper_.advanceUs(std::int64_t{ms} * 1000);
            current_->bus_.step(current_->stepper_.nowUs());
        });
    }
    void TearDown() override {
        drivers::SetSleep(nullptr);
        current_ = nullptr;
        SteppedBoard::TearDown();
        FieldBus::SetClock(nullptr, nullptr);
        std::filesystem::current_path(previous_);
    }
    static std::time_t pastRestartDelay() {
        static std::time_t t = 1000;
        return t += 10;
    }
    void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // Runs cycles until the condition holds, at most n; true when it held.
    template <class F>
    bool cyclesUntil(F&& done, int n) {
        return stepper_.runUntil(std::forward<F>(done), n);
    }
    std::vector<ErrorRecord> errors() {
        std::lock_guard lock(app_.mutex);
        return app_.records;
    }
    int raised(int code, int value1) {
        int n = 0;
        for (const ErrorRecord& e : errors()) n += e.code == code && e.value1 == value1;
        return n;
    }
    std::int64_t nowMs() const { return stepper_.nowUs() / 1000; }

    RecordingApp app_;

private:
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
    static inline InverterBench* current_ = nullptr;
};
