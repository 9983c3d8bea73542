#pragma once
// The side panel of the home and printing pages: the information pane and the media counter on the top line,
// the speed-limit mark, ink drops and fabric marks above the bottom, and the bar of on/off controls of the
// machine's units (vacuum, widener, static bars, pressure roll, extraction, washer, dryer, IR lamps, belt
// heater, feeder), each with its small setting buttons. The bar's controls are bound to their "Status."
// parameters; the main window acts on their ids. This page opens the washer options and the dryer panel.
#include <atomic>
#include <cstdint>
#include <vector>

#include "frameworklib/ui/qvfpage.h"

// Whether the machine has an environment sensor (temperature and humidity); without one the environment
// pane is not offered.
extern std::atomic<std::uint8_t> EnvironmentSensorPresent;

// The units of the bar in their fixed order.
enum class BarUnit { Vacuum, Widener, StaticBars, PressureRoll, Extraction, Washer, Dryer, IrLamps, BeltHeater, Feeder };

// Slot i of n on a screen of that width: its left pixel and the width p of every slot.
struct BarSlot {
    int x = 0, pitch = 0;
};
BarSlot BarSlotOf(int screenWidth, int n, int i);

class UI_PAGE_StatusAndControls : public QVFpage {
public:
    UI_PAGE_StatusAndControls() : QVFpage("StatusAndControls") {}

    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The units this machine's bar holds, in order.
    static std::vector<BarUnit> Units();
    // Updates with tick true, process-wide (the fabric marks blink on it).
    static std::int64_t Updates() { return updates_; }

private:
    void declareUnit(QVFpage* target, BarUnit unit, int x, int pitch);
    void temperatures();
    void environment(bool tick);

    static inline std::int64_t updates_ = 0;
    int shownTemperature_ = -1000, shownHumidity_ = -1000;
};
