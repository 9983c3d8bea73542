#pragma once
// An MKT driver on the stepped bus against the MKT drive model, one 5 ms automation cycle at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "drivers/mkt.h"
#include "lxm32_fixture.h"
#include "sim/devices/mkt_drive.h"

namespace mkttest {

constexpr const char* kAddress = "ixxat_can:9";

class MktBench {
public:
    // The drive's bus termination is off unless the test says (switching it off saves, which clears the markers).
    explicit MktBench(const std::string& storedName = "", bool termination = false) {
        drive = std::shared_ptr<qv::sim::MktDrive>(qv::sim::MktDrive::make(9));
        if (!storedName.empty()) drive->setStoredDictionaryName(storedName);
        drive->setValue(0x306D, 0, termination ? 1 : 0);
        drive->save();
        bus.add(kAddress, drive);
        driver.reset(MKT::Create("Z1 Motor", 113, kAddress));
        driver->axes[0].motionTimeoutMs = 20000;
        driver->axes[0].encoderRefreshMs = 250;
        automation.AddDevice(driver.get());
        // The cases count 5 ms cycles.
        stepper.setPeriodUs(5000);
        stepper.add([this](std::int64_t now) { bus.step(now); });
    }
    ~MktBench() { lxm32test::BenchScope::end(driver); }
    MktBench(const MktBench&) = delete;
    MktBench& operator=(const MktBench&) = delete;

    lxm32test::BenchScope scope;

    int start() { return lxm32test::startBus(driver.get()); }
    void power() {
        driver->axes[0].power = 1;
        ASSERT_TRUE(stepper.runUntil(
            [&] {
                return drive->power() == qv::sim::Cia402Drive::Power::OperationEnabled && driver->axes[0].ready;
            },
            200));
    }
    // Homed where the drive stands now, by position setting; the drive keeps its marker.
    void homeHere(std::int32_t position = 0) {
        driver->Set("HomePosition", nullptr, position);
        ASSERT_TRUE(stepper.runUntil([&] { return idle(); }, 2000));
        ASSERT_EQ(driver->axes[0].errorWord, 0u);
    }
    bool idle() { return !driver->IsBusy(0) && driver->state() == mkt::State::IDLE; }
    std::vector<int> codes() { return app.Codes(); }
    int lastValue1() {
        std::lock_guard lock(app.mutex);
        return app.records.empty() ? 0 : app.records.back().value1;
    }
    std::string message(const char* key) {
        char text[128] = "stale";
        driver->Get(key, text, 0);
        return text;
    }

    RecordingApp app;
    qv::sim::SteppedBus bus;
    std::shared_ptr<qv::sim::MktDrive> drive;
    QVFauto automation;
    std::unique_ptr<MKT> driver;
    qv::sim::CycleStepper stepper{&automation};
};

}  // namespace mkttest
