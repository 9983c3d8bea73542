#include "sim/machines/re3.h"

#include <algorithm>
#include <cmath>

#include "sim/devices/atv312.h"
#include "sim/devices/atv312_wiper.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/model_factory.h"

namespace qv::sim {

namespace {
constexpr double kPi = 3.14159265358979;
constexpr int kDancerInput = 1;

// Media speed (mm/s) of a drive turning at rpm through its gear on a roller of the diameter.
double mediaSpeed(double rpm, double gearRatio, double diameter) { return rpm / 60.0 / gearRatio * kPi * diameter; }

template <class Model>
std::shared_ptr<Model> made(const char* kind, std::uint8_t node) {
    return std::dynamic_pointer_cast<Model>(std::shared_ptr<DeviceModel>(makeModel(kind, node)));
}
}  // namespace

Re3Machine::Re3Machine() {
    x = made<Cia402Drive>("lxm32", 11);
    belt = made<Cia402Drive>("lxm32", 12);
    unwinder = made<Atv312Model>("atv312", 14);
    winder = made<Atv312WiperModel>("atv312_wiper", 15);
    // The dancer switches on the inverters' run terminals: the unwinder runs while its switch is open (taut), the
    // winder while it is closed (slack).
    unwinder->setTerminalRunInput(kDancerInput, false);
    winder->setTerminalRunInput(kDancerInput, true);
    models = {
        {0, 9, "vzb184_pmu", makeModel("vzb184_pmu", 9)},
        {0, 10, "vzb183", makeModel("vzb183", 10)},
        {0, 11, "lxm32", x},
        {0, 12, "lxm32", belt},
        {0, 14, "atv312", unwinder},
        {0, 15, "atv312_wiper", winder},
    };
    for (const char* device : {"Xaxis", "Yaxis", "Unwinder", "Winder", "Carriage_VZB183", "PMU_ISS_VZB184"})
        wiring.emplace_back(std::string("Devices.Enable.") + device, "1");
    wiring.emplace_back("Options.ExternalUnwinderType", "0");
    wiring.emplace_back("Options.EnableIRlamps", "0");
    publish(true);
}

void Re3Machine::step(std::int64_t nowUs) {
    const Geometry& g = geometry_;
    // Each drive is asked on its own, outside this lock: the models take their own locks.
    const double beltRpm = belt->velocity();
    const double unwinderRpm = unwinder->speed(), winderRpm = winder->speed();
    const bool unwinderOwn = unwinder->underTerminalControl(), winderOwn = winder->underTerminalControl();
    {
        std::lock_guard lock(mutex_);
        const double dt = last_ < 0 ? 0 : static_cast<double>(nowUs - last_) / 1e6;
        last_ = nowUs;
        const double drawn = mediaSpeed(beltRpm, g.beltGearRatio, g.beltRollerDiameter);
        double released = mediaSpeed(unwinderRpm, g.rollGearRatio, g.rollDiameter);
        double wound = mediaSpeed(winderRpm, g.rollGearRatio, g.rollDiameter);
        if (unwinderOwn) released = std::abs(released);
        if (winderOwn) wound = std::abs(wound);
        // A dancer at its end stops there: the media slips on the belt or the roll rather than stretch.
        unwinderLoop_ = std::clamp(unwinderLoop_ + (released - drawn) * dt / g.loopTravel, 0.0, 1.0);
        winderLoop_ = std::clamp(winderLoop_ + (drawn - wound) * dt / g.loopTravel, 0.0, 1.0);
    }
    publish();
}

void Re3Machine::publish(bool always) {
    bool unwinderSlack, winderSlack, changed;
    {
        std::lock_guard lock(mutex_);
        const Geometry& g = geometry_;
        const bool unwinderBefore = unwinderSlack_, winderBefore = winderSlack_;
        if (unwinderLoop_ >= g.closes) unwinderSlack_ = true;
        if (unwinderLoop_ <= g.opens) unwinderSlack_ = false;
        if (winderLoop_ >= g.closes) winderSlack_ = true;
        if (winderLoop_ <= g.opens) winderSlack_ = false;
        unwinderSlack = unwinderSlack_;
        winderSlack = winderSlack_;
        changed = unwinderSlack != unwinderBefore || winderSlack != winderBefore;
    }
    // Only a change goes to the inverters: each input written sends their status on the bus.
    if (!always && !changed) return;
    unwinder->setInput(kDancerInput, unwinderSlack);
    winder->setInput(kDancerInput, winderSlack);
}

double Re3Machine::unwinderLoop() const {
    std::lock_guard lock(mutex_);
    return unwinderLoop_;
}

double Re3Machine::winderLoop() const {
    std::lock_guard lock(mutex_);
    return winderLoop_;
}

void Re3Machine::setLoops(double unwinderShare, double winderShare) {
    {
        std::lock_guard lock(mutex_);
        unwinderLoop_ = std::clamp(unwinderShare, 0.0, 1.0);
        winderLoop_ = std::clamp(winderShare, 0.0, 1.0);
    }
    publish(true);
}

}  // namespace qv::sim
