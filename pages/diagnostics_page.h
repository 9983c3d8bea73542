#pragma once
// "Diagnostics": the service page on which a technician drives every motion unit by hand and watches its
// state. One framed row per unit headed by the drive's status (position field, reset, enable, home, move and
// jog buttons, limit and home LEDs), the "Inputs" column, the heads arrows, the jog bar and the exit button.
// Which rows and buttons exist follows the model, a few options and each drive's ready state: the page
// declares itself again whenever a drive becomes ready or not ready.
#include <cstdint>
#include <functional>

#include "frameworklib/ui/qvfpage.h"
#include "pages/diag_indicators.h"
#include "pages/flag_watch.h"

class UI_PAGE_Diagnostics : public QVFpage {
public:
    static constexpr int kExitId = 1451;
    static constexpr double kWiperNominalMs = 1750;  // start to end at the nominal wiper speed

    UI_PAGE_Diagnostics() : QVFpage("Diagnostics") {}
    void DeclareControls(QVFpage* target) override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    const DiagIndicators& Indicators() const { return leds_; }
    // The monotonic clock of the wiper speed check, in milliseconds; null restores the steady clock.
    static void SetWiperClock(std::function<std::int64_t()> clock);
    // The check's verdict for a start-to-end travel: the ratio and the colour of the button.
    static double WiperRatio(std::int64_t elapsedMs) { return static_cast<double>(elapsedMs) / kWiperNominalMs; }
    static std::uint32_t WiperColour(double ratio);

private:
    void asyncCommand(int id);
    void wiperSpeedCheck();

    FlagWatch washerWatch_;
    DiagIndicators leds_;
    int readyWord_ = 0;
};
