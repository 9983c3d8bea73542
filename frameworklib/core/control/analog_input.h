#pragma once
// Raw 16-bit input of an analog channel and its engineering value on a straight line.
#include <cstdint>

#include "frameworklib/core/control/image_var.h"

class AnalogInput {
public:
    // Engineering value: raw x gain + offset, the raw value read as unsigned.
    operator double() const { return static_cast<double>(raw_) * gain_ + offset_; }
    // Stores the raw value of an engineering value (cut to 0..65535) and returns it.
    std::uint16_t Set(double engineering);
    // The raw word the automation loop binds (an image variable: other threads read it meanwhile).
    ImageVar<std::uint16_t>* RawPtr() { return &raw_; }
    std::uint16_t Raw() const { return raw_; }
    // Two points of the line; equal raw points leave the scale as it was and return false.
    bool SetScale(int raw1, int engineering1, int raw2, int engineering2);
    void SetRawRange(std::int16_t minimum, std::int16_t maximum);
    void SetRawRangeEng(double minimum, double maximum);
    // A change in raw units for an engineering difference; 0 when the gain is 0.
    int ScaleDivide(double difference) const;
    // Position of the raw value within the raw range, in percent; counts down with a negative gain.
    double Percent() const;

    double Offset() const { return offset_; }
    double Gain() const { return gain_; }
    std::int16_t RawMinimum() const { return rawMinimum_; }
    std::int16_t RawMaximum() const { return rawMaximum_; }

private:
    int ToRaw(double engineering) const;

    // A parameter push may scale the line while the loop reads it.
    ImageVar<double> offset_ = 0.0;
    ImageVar<double> gain_ = 1.0;
    ImageVar<std::uint16_t> raw_ = 0;
    ImageVar<std::int16_t> rawMinimum_ = 0;
    ImageVar<std::int16_t> rawMaximum_ = 0;
    ImageVar<std::int16_t> rawSpan_ = 0;
};

// The raw counts of an engineering difference on the input's line; 0 when the gain is 0.
inline int ScaleDivide(const AnalogInput& input, double value) { return input.ScaleDivide(value); }
