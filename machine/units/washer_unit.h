#pragma once
// The belt washer of models 12 and 13: a unit driver without a bus node of its own that creates the washer's
// I/O module and brush inverter, binds their points to the machine image, and runs the raise and lower
// sequence, the cleaning-blade cycle, the water timing, the brushes and their thermal switches, and the
// drawer guard.
//   axis 0  the public washer axis: a move to 0 lowers the washer, to any other position raises it
//   axis 1  "Raise": the raise sequence runs while its move request is set
//   axis 2  "Brushes": jogging it runs the brush motor
//   axis 3  "Blade": a move request runs one blade cycle
#include <cstdint>

#include "automation/control/qvfphase.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/interval_timer.h"

class IMPACT67;
class M200;

namespace washer {
enum class RaiseState : std::uint8_t { IDLE, WAIT, RUN, DONE, ERROR };
enum class BladeState : std::uint8_t { INIT, IDLE, DOWN, TURN_DOWN, WAIT_DOWN, CLEAN, TURN_UP, UP, DONE, DEBOUNCE, ERROR };

constexpr int kRaiseAxis = 1, kBrushAxis = 2, kBladeAxis = 3;
constexpr std::int32_t kLowerPauseMs = 3000;  // brushes stopped before the washer goes down
constexpr std::int32_t kTravelLimitMs = 10000;
constexpr std::int32_t kBladeFallMs = 500, kBladeTurnMs = 2000, kBladeRaiseMs = 2000;
constexpr std::int32_t kBladeCleanMs = 1000, kBladeSettleMs = 50, kBladeUpSteadyMs = 1000, kBladeDebounceMs = 500;
constexpr std::int32_t kWaterPeriodMs = 60000;
constexpr std::int32_t kWaterParameterIds[2] = {1423, 1424};
constexpr std::int32_t kBrushesTestId = 1427;
constexpr std::int32_t kBrushSpeedFull = 2815;  // brush motor speed at 100 %

// Minutes of water per line: line 1 and line 2 on-times in ms for a "Settings.Washer.WaterFlow" value.
std::int32_t WaterOnTime(int line, std::int32_t flow);
}  // namespace washer

class WasherUnit : public QVFdrv {
public:
    WasherUnit(const char* name, int unit);
    ~WasherUnit() override;

    int Set(const char* key, const char* text, int value) override { return 1; }
    int Get(const char* key, void* out, int axis) override;
    // Takes the blade sequence out of its fault: it brings the blade up again before it serves requests.
    bool ResetFault() override;
    void Jog(int axis, int on, int mode, std::int32_t v1, std::int32_t v2, std::int32_t v3) override;
    bool Move(int axis, int kind, std::int32_t target, std::int32_t v1, std::int32_t v2, std::int32_t v3,
              std::int32_t v4) override;
    bool IsJogging(int axis) override;
    void Process() override;
    int InitDevice() override { return 0; }

    washer::RaiseState raiseState() const { return static_cast<washer::RaiseState>(static_cast<int>(raise_)); }
    washer::BladeState bladeState() const { return static_cast<washer::BladeState>(static_cast<int>(blade_)); }

    IMPACT67* WasherControl = nullptr;
    M200* WasherMotor = nullptr;
    ImageVar<std::uint8_t> Water1 = 0, Water2 = 0;
    ImageVar<std::uint8_t> TSFront = 0, TSRear = 0;
    ImageVar<std::uint8_t> WashActive = 0;

private:
    using RaiseState = washer::RaiseState;
    using BladeState = washer::BladeState;
    void runRaise();
    void runBlade();
    void runWater();
    void runBrushes();
    void trackPause();
    void brushesOn(bool forced = false);
    void brushesOff();
    std::int32_t brushSpeed() const;
    void setRaise(RaiseState s, bool restartTimer);
    void setBlade(BladeState s, bool restartTimer);
    void bladeError(int value);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    QVFphase raise_, blade_;
    IntervalTimer raiseTimer_, bladeTimer_, bladeSteady_;
    IntervalTimer waterTimers_[2];
    bool startBrushes_ = false, stopBrushes_ = false;
    std::uint8_t lastPauseState_ = 0;
    std::uint8_t lastWashActive_ = 0;
    std::int32_t waterOnTime_[2] = {};
};
