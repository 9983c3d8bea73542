#pragma once
// The builders' device rows: the points of a device bound to bytes of the machine, written as tables.
#include <cstdint>
#include <initializer_list>

#include "automation/qvfdrv.h"

// A digital point (module, point) bound to a byte of the machine, with the name the diagnostics show.
struct PointRow {
    int module;
    int point;
    ImageVar<std::uint8_t>* variable;
    const char* name;
};

// An axis signal of a device bound to a byte of the machine.
struct SignalRow {
    const char* signal;
    ImageVar<std::uint8_t>* variable;
};

// Binds the rows in their order.
inline void BindInputs(QVFdrv& device, std::initializer_list<PointRow> rows) {
    for (const PointRow& r : rows) device.BindDigitalInput(r.module, r.point, r.variable, r.name);
}
inline void BindOutputs(QVFdrv& device, std::initializer_list<PointRow> rows) {
    for (const PointRow& r : rows) device.BindDigitalOutput(r.module, r.point, r.variable, r.name);
}
inline void BindAxisInputs(QVFdrv& device, std::initializer_list<SignalRow> rows) {
    for (const SignalRow& r : rows) device.BindAxisInput(0, r.signal, r.variable);
}
