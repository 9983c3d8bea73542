/*
 * Turns a periodic encoder reading into metres and writes them to a bound float. Start binds the
 * float and marks the position, Update feeds the new reading through the unwrapper and rewrites
 * the float, and Reset moves the mark to the present position. MediaMeter's lock covers these
 * three, while WrapCounter has none of its own.
 */
#include "machine/units/media_meter.h"

#include <cstdlib>

#include "automation/qvfdrv.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"

void WrapCounter::SetRange(std::int64_t r) {
    range_ = 2 * r + 1;
    quarter_ = range_ / 4;
}

void WrapCounter::SetRaw(std::int32_t value) {
    unwrapped_ = value;
    // A zero range (a drive that reports none) would divide by zero: the reading is then taken as it is.
    turns_ = range_ ? static_cast<std::int32_t>(value / range_) : 0;
    lastRaw_ = range_ ? static_cast<std::int32_t>(value % range_) : value;
}

std::int64_t WrapCounter::Update(std::int32_t a) {
    std::int64_t b = lastRaw_;
    // With r = 1000 the range is 2001 and the quarter 500: 990 followed by -995 is a wrap, so the
    // result is 2001 - 995 = 1006, 16 counts on.
    if (std::llabs(static_cast<std::int64_t>(a) - b) > quarter_) {
        if (b > 0 && a < 0) ++turns_;
        else if (b < 0 && a > 0) --turns_;
        else offset_ += b;
    }
    lastRaw_ = a;
    unwrapped_ = static_cast<std::int64_t>(turns_) * range_ + a + offset_;
    return unwrapped_;
}

void MediaMeter::Start(float* counter, std::int32_t position) {
    std::lock_guard lock(mutex_);
    PLOTTER& m = Plotter();
    if (m.MediaAxisUnit) {
        // A unit that names no range keeps the full 32-bit one.
        if (int range = m.MediaAxisUnit->Get("EncoderRange", nullptr, 0); range > 0) wrap_.SetRange(range);
    }
    counter_ = counter;
    startValue_ = counter ? *counter : 0;
    wrap_.SetRaw(position);
    unwrappedStart_ = wrap_.Get();
    started_ = true;
}

void MediaMeter::Update(std::int32_t position) {
    std::lock_guard lock(mutex_);
    if (!counter_) return;
    // Comes before the resolution test, so a wrap is not missed while the resolution is 0.
    wrap_.Update(position);
    double resolution = ParmValue("Motion.Belt.EncoderResolution");
    if (resolution == 0) return;
    *counter_ = static_cast<float>(startValue_ +
                                   static_cast<double>(wrap_.Get() - unwrappedStart_) * 25.4 / resolution / 1000);
}

void MediaMeter::Reset() {
    std::lock_guard lock(mutex_);
    if (!counter_) return;
    *counter_ = 0;
    startValue_ = 0;
    unwrappedStart_ = wrap_.Get();
}
