#pragma once
// The media meter: metres of media moved by the belt, from its periodic 32-bit encoder reading.
#include <atomic>
#include <cstdint>
#include <mutex>

// Unwraps a periodic encoder reading: counts turns at sign changes across the wrap, and keeps the value
// where it was across a jump without a sign change (a reset of the drive's counter).
class WrapCounter {
public:
    WrapCounter() = default;
    // The encoder counts from -r to r.
    void SetRange(std::int64_t r);
    void SetRaw(std::int32_t value);
    std::int64_t Update(std::int32_t raw);
    std::int64_t Get() const { return unwrapped_; }

private:
    std::int32_t turns_ = 0;
    std::int32_t lastRaw_ = 0;
    std::int64_t range_ = 4294967295LL;
    std::int64_t quarter_ = 1073741823LL;
    std::int64_t unwrapped_ = 0;
    std::int64_t offset_ = 0;
};

class MediaMeter {
public:
    MediaMeter() = default;
    // Binds the counter (metres) and takes the encoder position as its start.
    void Start(float* counter, std::int32_t position);
    // Every 100 ms: the counter := start value + metres moved since the start.
    void Update(std::int32_t position);
    // The counter back to 0 from here.
    void Reset();
    bool Started() const { return started_.load(); }

private:
    // The start-up sequence starts the meter while the timed events update it.
    std::mutex mutex_;
    WrapCounter wrap_;
    float* counter_ = nullptr;
    float startValue_ = 0;
    std::int64_t unwrappedStart_ = 0;
    std::atomic<bool> started_{false};
};

namespace machine_state {
// The media meter's part of the machine's state (machine/machine_state.h).
struct MediaMeterPart {
    MediaMeter meter;
    float counter = 0;
};
MediaMeterPart& Media();
}  // namespace machine_state

// The machine's one meter and its counter (metres), shown by the status pane.
inline MediaMeter& MachineMediaMeter = machine_state::Media().meter;
inline float& MediaCounter = machine_state::Media().counter;
