#pragma once
// "InkSupplyParms3": per colour channel the ink levels, heater set-points, head temperatures, meniscus
// pressure and the valves of the ink circuit; fill-up, disabled loading and capping pumps; on machines with
// the pressure unit its tabbed area (pressures, pump counters, status, calibration) beside the spitting and
// recirculation settings.
#include <functional>
#include <initializer_list>

#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_InkSupplyParms3 : public QVFpage {
public:
    // Row caption labels take consecutive ids from here.
    static constexpr int kFirstLabelId = 1623;
    static constexpr int kEnteredPressureId = 1099;

    UI_PAGE_InkSupplyParms3() : QVFpage("InkSupplyParms3") {}
    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void OnLeave() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The pressure unit's two-point calibration and a colour's meniscus offset calibration; both run in the
    // command call that asks for them.
    void CalibratePmu();
    void CalibrateMeniscus(int colour);
    // The status text blinks for ms (text on whole seconds, empty between), the panel redrawn each half second.
    void BlinkMessageWait(int ms, const char* text);

    // How the calibrations wait half a second (tests move a clock instead).
    std::function<void(int)> sleep;
    // The keyboard on the entered pressure; true when confirmed (tests answer it).
    std::function<bool(const char* prompt)> editPressure;

    // "CalibrationData" to the pressure unit's driver (raw reading, mbar): non-zero when the unit keeps it (tests
    // answer for a driver); null: the machine's driver.
    std::function<int(int raw, int mbar)> storeCalibration;
    // The machine commands of the fill-up (tests make them fail); null: the command layer.
    std::function<int(int code, std::initializer_list<int> args)> execute;

    bool SideTab() const { return sideTab_; }

    // Machines with the pressure management unit.
    static bool IsPmuModel(int model);

private:
    void showTab(int tab);
    void toggleFillUp(int colour);
    bool fourTanks() const;

    bool sideTab_ = false;
    int ticks_ = 0;
};
