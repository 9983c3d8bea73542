#pragma once
// Raw 16-bit value of an analog output from an engineering value on a straight line.
#include <cstdint>

#include "frameworklib/core/control/image_var.h"

class AnalogOutput {
public:
    // Raw value = engineering x gain + offset, truncated and cut to 16 bits (negative values as two's complement
    // down to -32768, for channels that read their raw value signed).
    std::uint16_t operator=(double engineering);
    std::uint16_t operator=(int engineering) { return *this = static_cast<double>(engineering); }
    std::uint16_t Raw() const { return raw_; }
    // The raw word the automation loop binds (an image variable: other threads read it meanwhile).
    ImageVar<std::uint16_t>* RawPtr() { return &raw_; }
    // Two points (engineering, raw); equal engineering points leave the scale as it was and return false.
    bool SetScale(int engineering1, int raw1, int engineering2, int raw2);

    double Offset() const { return offset_; }
    double Gain() const { return gain_; }

private:
    ImageVar<std::uint16_t> raw_ = 0;
    // A parameter push may scale the line while the loop writes through it.
    ImageVar<double> offset_ = 0.0;
    ImageVar<double> gain_ = 1.0;
};
