#pragma once
// The head-height (Z) axis of model 12: two MKT motors, one per side, each with a QVA501 tape sensor, shown to
// the machine as one axis. Axis 0 moves both motors and stops them at one position; axes 1 and 2 are the motors
// alone, 3 and 4 the sensors. The sensors are compared while both motors move; service keys home, zero or copy
// each side on its own.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "automation/manual_event.h"
#include "automation/qvfdrv.h"

class MKT;
class QVA501;

namespace dualz {
constexpr const char* kMaxDeltaParm = "Motion.CarriageHeight.MaxEncodersDelta";
constexpr int kDefaultMaxDelta = 80;
// Both sides stop this far beyond motor 1's position when a jog of the axis ends.
constexpr int kStopOvershoot = 8;
constexpr std::int32_t kFastRefreshMs = 10;
constexpr std::int32_t kIdleRefreshMs = 250;
constexpr std::int32_t kSensorRefreshMs = 10;
}  // namespace dualz

class DualZaxis : public QVFdrv {
public:
    DualZaxis(const char* name, int unit);
    ~DualZaxis() override;

    // Service keys; every key answers 0.
    int Set(const char* key, const char* text, int value) override;
    // "ErrorMessage" / "WarningMessage" of the unit (selector 0) or of one device (1, 2 motors; 3, 4 sensors).
    int Get(const char* key, void* out, int selector) override;
    bool ResetFault() override;
    void Jog(int axis, int on, int direction, std::int32_t v1, std::int32_t v2, std::int32_t v3) override;
    bool Move(int axis, int mode, std::int32_t position, std::int32_t speed, std::int32_t acceleration,
              std::int32_t deceleration, std::int32_t further) override;
    // Blocks its caller for about 1.8 s: both motors homed to their sensors, then a short forced jog.
    void Home(int axis, std::int32_t v1, std::int32_t v2) override;
    void Process() override;
    int InitDevice() override { return 0; }

    MKT* Motors[2] = {};
    QVA501* Encoders[2] = {};
    QVFdrv* Devices[4] = {};  // sensor 1, sensor 2, motor 1, motor 2

    // A request of a command thread for the loop: the completions to wait for and whether the sensors are
    // compared, handed over by Pending (set last).
    ImageVar<ManualEvent*> WaitEvents[2] = {};
    ImageVar<int> WaitCount = 0;
    RequestFlag Pending;
    ImageVar<std::uint8_t> BothMotors = 1;
    ImageVar<int> Mismatch = 0;
    int LastMismatch = 0;
    ImageVar<int> MaxDelta = 0;
    int LastBusy = 0;

protected:
    // A new request and the loop's end of the previous one exclude each other: the loop ends a request only if
    // no new one began since it read the flag, so an old completion never sets the new request's event.
    std::mutex requestMutex_;
    std::atomic<std::uint32_t> requestSerial_{0};
    // The serial of the request the loop ended last (under requestMutex_): a request is under way while it differs
    // from requestSerial_.
    std::uint32_t endedSerial_ = 0;

private:

    void clearRequest(int axis);
    void beginRequest(bool bothMotors);
    void append(int motor);
    void homeMotor(int motor, std::int32_t position);
    void presetSensor(int sensor, std::int32_t value);
    int maxDelta() const;
};
