#pragma once
// A driver on the stepped bus: its device model at an address, the bus started, cycles on simulated time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "sim/devices/device_model.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "sim/stepped/cycle_stepper.h"

// Compares a trace with its golden file in tests/drivers/golden; QV_UPDATE_GOLDEN=1 rewrites the file.
inline void ExpectGolden(const std::string& name, const std::string& trace) {
    const std::string path = std::string(DRIVERS_GOLDEN_DIR) + "/" + name;
    if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(path) << trace;
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(trace, golden.str()) << name;
}

class SteppedBoard : public testing::Test {
protected:
    static constexpr std::int64_t kPeriodUs = 2000;
    void SetUp() override {
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        stepper_.setPeriodUs(kPeriodUs);
        stepper_.add([this](std::int64_t now) { bus_.step(now); });
    }
    void TearDown() override {
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
    }
    template <class Model>
    std::shared_ptr<Model> place(const std::string& address, std::shared_ptr<Model> model) {
        bus_.add(address, model);
        placed_.push_back(model);
        return model;
    }
    // Starts the bus (which initialises the drivers created so far); the models then forget the writes of
    // the start, so a test's traces hold only what it asked for.
    bool startBus() {
        const bool ok = FieldBus::Start(nullptr);
        for (auto& m : placed_) m->clearSdoWrites();
        return ok;
    }
    void cycle(int n = 1) { EXPECT_EQ(stepper_.run(n), n); }

    QVFauto automation_;
    qv::sim::CycleStepper stepper_{&automation_};
    qv::sim::SteppedBus bus_;
    std::vector<std::shared_ptr<qv::sim::DeviceModel>> placed_;
};
