/*
 * Converts between raw 16-bit channel words and engineering values along a line of gain and
 * offset, set from two points by SetScale. Inputs divide by the gain to get back to raw, so a zero
 * gain is answered with 0 first; outputs multiply. Results headed for an integer pass through
 * truncateInto.
 */
#include <cmath>
#include <cstdint>

#include "frameworklib/core/control/analog_input.h"
#include "frameworklib/core/control/analog_output.h"

namespace {

// Truncates towards zero and cuts to [low, high]; NaN gives 0.
int truncateInto(double value, double low, double high) {
    // NaN fails both comparisons below, and casting it or an out-of-range double to int is
    // undefined, so the cast comes last.
    if (std::isnan(value)) return 0;
    value = std::trunc(value);
    if (value < low) return static_cast<int>(low);
    if (value > high) return static_cast<int>(high);
    return static_cast<int>(value);
}

}  // namespace

int AnalogInput::ToRaw(double engineering) const {
    if (gain_ == 0.0) return 0;
    return truncateInto((engineering - offset_) / gain_, INT32_MIN, INT32_MAX);
}

std::uint16_t AnalogInput::Set(double engineering) {
    if (gain_ == 0.0) {
        raw_ = 0;
        return raw_;
    }
    raw_ = static_cast<std::uint16_t>(truncateInto((engineering - offset_) / gain_, 0, UINT16_MAX));
    return raw_;
}

bool AnalogInput::SetScale(int raw1, int engineering1, int raw2, int engineering2) {
    if (raw1 == raw2) return false;
    // Widening to double before subtracting keeps far-apart int points from overflowing. Raw 0 and
    // 100 for 10 and 60 give gain 0.5, offset 10; Set(35) then stores 50.
    gain_ = (static_cast<double>(engineering2) - engineering1) / (static_cast<double>(raw2) - raw1);
    offset_ = engineering1 - gain_ * raw1;
    return true;
}

void AnalogInput::SetRawRange(std::int16_t minimum, std::int16_t maximum) {
    rawMinimum_ = minimum;
    rawMaximum_ = maximum;
    rawSpan_ = static_cast<std::int16_t>(maximum - minimum);
}

void AnalogInput::SetRawRangeEng(double minimum, double maximum) {
    SetRawRange(static_cast<std::int16_t>(truncateInto(ToRaw(minimum), INT16_MIN, INT16_MAX)),
                static_cast<std::int16_t>(truncateInto(ToRaw(maximum), INT16_MIN, INT16_MAX)));
}

int AnalogInput::ScaleDivide(double difference) const {
    if (gain_ == 0.0) return 0;
    return truncateInto(difference / gain_, INT32_MIN, INT32_MAX);
}

double AnalogInput::Percent() const {
    // The span is taken from the limits themselves: the 16-bit span field overflows for wide ranges.
    int span = rawMaximum_ - rawMinimum_;
    double value = span == 0 ? 0.0 : (static_cast<double>(raw_) - rawMinimum_) * 100.0 / span;
    // With a falling line the lowest raw value is the highest engineering value, so raw 25 of
    // 0..100 reads 75.
    return gain_ > 0.0 ? value : 100.0 - value;
}

std::uint16_t AnalogOutput::operator=(double engineering) {
    // The cast wraps negative results into the word: -1 is stored as 65535.
    raw_ = static_cast<std::uint16_t>(truncateInto(engineering * gain_ + offset_, INT16_MIN, UINT16_MAX));
    return raw_;
}

bool AnalogOutput::SetScale(int engineering1, int raw1, int engineering2, int raw2) {
    if (engineering1 == engineering2) return false;
    gain_ = (static_cast<double>(raw2) - raw1) / (static_cast<double>(engineering2) - engineering1);
    offset_ = raw1 - gain_ * engineering1;
    return true;
}
