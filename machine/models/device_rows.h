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

// The carriage drive's homing and jog ramps and speeds, the same on every belt machine with an LXM32 carriage.
inline void SetCarriageHomeAndJog(QVFaxis& a) {
    a.homeAcceleration = 1800;
    a.homeDeceleration = 6000;
    a.home[1] = 800;
    a.home[0] = 100;
    a.jog[1] = 2400;
    a.jog[2] = 9600;
}
