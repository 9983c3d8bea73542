#pragma once
// An LXM32 driver on the stepped bus against the Lexium drive model, one automation cycle at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "drivers/lxm32.h"
#include "recording_app.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "sim/stepped/cycle_stepper.h"
#include "test_util.h"

namespace lxm32test {

constexpr const char* kAddress = "ixxat_can:5";

// Every look at the bus's clock is past the restart delay of the bus start.
inline std::time_t pastRestartDelay() {
    static std::time_t t = 1000;
    return t += 10;
}
inline void noSleep(std::uint32_t) {}

// A bus start, which initialises the devices: 0, or the initialisation's error kind, read back from the
// restart error latched by the bus or the device error raised for the driver.
inline int startBus(QVFdrv* driver) {
    FieldBus::ResetError();
    driver->axes[0].errorWord = 0;
    FieldBus::Start(nullptr);
    if (FieldBus::GetError().code == 400) return qvfdrv::InitRestart;
    static const std::uint32_t codes[] = {0, 0, 431, 432, 429, 433, 430, 428, 435};
    for (int kind = 2; kind <= 8; ++kind)
        if (driver->axes[0].errorWord == codes[kind]) return kind;
    return qvfdrv::InitOk;
}

// Where a drive bench works: a temporary folder with "DeviceConfigs/", a bus without nodes or error whose clock is
// past the restart delay. The bench's end stops and empties the bus before its driver goes; the folder is left last.
class BenchScope {
public:
    BenchScope() {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directories("DeviceConfigs");
        FieldBus::SetClock(pastRestartDelay, noSleep);
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        QVFdrv::RegisterAxisErrors();
    }
    ~BenchScope() { std::filesystem::current_path(previous_); }
    BenchScope(const BenchScope&) = delete;
    BenchScope& operator=(const BenchScope&) = delete;

    template <class Driver>
    static void end(std::unique_ptr<Driver>& driver) {
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        FieldBus::SetClock(nullptr, nullptr);
        driver.reset();
    }

private:
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
};

class Lxm32Bench {
public:
    explicit Lxm32Bench(const std::string& options = "", const std::string& storedName = "X32") {
        model = bus.add(kAddress, std::shared_ptr<qv::sim::DeviceModel>(qv::sim::Cia402Drive::makeLxm32(5)));
        drive = std::static_pointer_cast<qv::sim::Cia402Drive>(model);
        drive->setStoredDictionaryName(storedName);
        driver.reset(LXM32::CreateLXM32M("X", 7, kAddress, options.c_str()));
        automation.AddDevice(driver.get());
        stepper.add([this](std::int64_t now) { bus.step(now); });
        current_ = this;
        drivers::SetSleep([](std::uint32_t ms) {
            // The drive goes on working while the starting thread waits for it.
            current_->stepper.advanceUs(std::int64_t{ms} * 1000);
            current_->bus.step(current_->stepper.nowUs());
        });
    }
    ~Lxm32Bench() {
        drivers::SetSleep(nullptr);
        current_ = nullptr;
        BenchScope::end(driver);
    }
    Lxm32Bench(const Lxm32Bench&) = delete;
    Lxm32Bench& operator=(const Lxm32Bench&) = delete;

    BenchScope scope;

    void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // The bus start as the automation start runs it: nodes connected, then the driver's initialisation.
    int start() { return startBus(driver.get()); }
    // Started and powered: Operation Enabled reached through the idle power request.
    void power() {
        QVFaxis& ax = driver->axes[0];
        ax.power = 1;
        ASSERT_TRUE(stepper.runUntil(
            [&] { return drive->power() == qv::sim::Cia402Drive::Power::OperationEnabled && ax.ready; }, 200));
    }
    void home() {
        driver->axes[0].homeAcceleration = driver->axes[0].homeDeceleration = 400000;
        driver->Home(0, 6000, 60000);
        ASSERT_TRUE(stepper.runUntil([&] { return !driver->IsBusy(0); }, 2000));
        ASSERT_EQ(driver->axes[0].errorWord, 0u);
        // Homing ends with the power off; the idle power request switches it on again.
        power();
    }
    bool idle() { return !driver->IsBusy(0) && driver->state() == lxm32::State::IDLE; }
    std::vector<int> codes() { return app.Codes(); }
    int lastValue1() {
        std::lock_guard lock(app.mutex);
        return app.records.empty() ? 0 : app.records.back().value1;
    }

    RecordingApp app;
    qv::sim::SteppedBus bus;
    std::shared_ptr<qv::sim::DeviceModel> model;
    std::shared_ptr<qv::sim::Cia402Drive> drive;
    QVFauto automation;
    std::unique_ptr<LXM32> driver;
    qv::sim::CycleStepper stepper{&automation};

private:
    static inline Lxm32Bench* current_ = nullptr;
};

}  // namespace lxm32test
