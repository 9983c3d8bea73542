/*
 * Runs two motors and their two position sensors as one axis. A command thread starts a request by
 * clearing the last one, listing the completion events of the motors involved, ordering those
 * motors to move and raising Pending. The control loop calls Process, which compares the sensors,
 * publishes the devices' state on axes 0 to 4 and sets axis 0's completion once the listed events
 * are all set. A mutex and a serial number keep the end of an old request from being taken for the
 * end of a new one.
 */
#include "machine/units/dual_zaxis.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "automation/qvfauto.h"
#include "drivers/device_driver.h"
#include "drivers/mkt.h"
#include "drivers/qva501.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"

using qvfdrv::kKeep;

namespace {

// The format attribute lets the compiler check the arguments against the format string.
void unitLog(std::uint8_t source, const char* format, ...) __attribute__((format(printf, 2, 3)));
void unitLog(std::uint8_t source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    EventLogger::Instance().VPrintf(source, format, args);
    va_end(args);
}

}  // namespace

// Side 1 gets motor 113 and sensor 105 on can0, side 2 gets 213 and 205 on can1. A device that
// could not be created leaves a null slot, which the other methods test for.
DualZaxis::DualZaxis(const char* unitName, int unit) {
    SetName(unitName);
    deviceId = unit;
    QVFauto* automation = QVFauto::Instance();
    for (int n = 1; n <= 2; ++n) {
        char deviceName[32], address[40];
        std::snprintf(deviceName, sizeof deviceName, "Z%d Motor", n);
        std::snprintf(address, sizeof address, "pelor_vzb:1->can%d:1", n - 1);
        MKT* motor = MKT::Create(deviceName, 100 * n + 13, address);
        if (motor && automation) automation->AddDevice(motor);
        std::snprintf(deviceName, sizeof deviceName, "Z%d Encoder", n);
        std::snprintf(address, sizeof address, "pelor_vzb:1->can%d:5", n - 1);
        QVA501* sensor = QVA501::Create(deviceName, 100 * n + 5, address);
        if (sensor && automation) automation->AddDevice(sensor);
        Motors[n - 1] = motor;
        Encoders[n - 1] = sensor;
        if (motor) {
            motor->Set("ConfigFile", "DeviceConfigs/YQKR8-Z-02.ccr", 0);
            QVFaxis& ax = motor->axes[0];
            ax.motionTimeoutMs = 20000;
            ax.encoderRefreshMs = dualz::kIdleRefreshMs;
            ax.jog[0] = 100;
            ax.jog[1] = 500;
            ax.jog[2] = 500;
            ax.move[0] = 300;
            ax.move[1] = 500;
            ax.move[2] = 500;
            motor->SetValues("EncoderScaling", nullptr, 1, 125);
            motor->SetValues("PositionWindow", nullptr, 3, 10);
            motor->Set("PowerTimeout", nullptr, 500);
            motor->Set("HomingMethod", nullptr, 1);
        }
        if (sensor) {
            sensor->Set("Bus_Terminator", nullptr, 1);
            sensor->axes[0].encoderRefreshMs = dualz::kSensorRefreshMs;
        }
    }
    // The order matters: Get without a selector asks the devices in this order, sensors first, and
    // its selector table relies on these indexes.
    Devices[0] = Encoders[0];
    Devices[1] = Encoders[1];
    Devices[2] = Motors[0];
    Devices[3] = Motors[1];
    RegisterError(500, "$u|<Driver error>", 0);
    RegisterError(500, 1, "$u|Encoders mismatch", 32);
}

// The motors and sensors are this unit's own: a rebuild after a restart makes new ones.
DualZaxis::~DualZaxis() {
    // Devices holds second copies of the pointers released below, so it is emptied first and never
    // refers to a released device.
    for (QVFdrv*& d : Devices) d = nullptr;
    for (MKT*& motor : Motors) ReleaseRef(nullptr, &motor);
    for (QVA501*& sensor : Encoders) ReleaseRef(nullptr, &sensor);
}

// Looked up on each call, so a changed parameter counts from the next comparison; without the
// parameter the limit is 80.
int DualZaxis::maxDelta() const {
    QVFparm* p = QVFparm::Find(dualz::kMaxDeltaParm);
    return p == &ParmFallback ? dualz::kDefaultMaxDelta : static_cast<int>(*p);
}

void DualZaxis::clearRequest(int axis) {
    // The loop leaves a request alone while it is being written: Pending is set again once it is whole.
    Pending = 0;
    // Process takes an empty list as finished, so the count may drop to 0 only after Pending is
    // down.
    WaitCount = 0;
    axes[0].errorWord = 0;
    if (axis >= 0 && axis < qvfdrv::kAxes) axes[axis].done.Reset();
    // Raised last, with release order, to pair with the acquire load in Process. Callers hold
    // requestMutex_.
    requestSerial_.fetch_add(1, std::memory_order_release);
}

// It is axis 0's completion that gets reset, even for one motor alone, because Process reports the
// end of each request there.
void DualZaxis::beginRequest(bool bothMotors) {
    std::lock_guard lock(requestMutex_);
    clearRequest(0);
    BothMotors = bothMotors ? 1 : 0;
}

void DualZaxis::append(int motor) {
    const int count = WaitCount;
    if (Motors[motor] && count < 2) {
        // The slot is filled before the count covers it. The index here is 0 or 1, not the axis
        // number.
        WaitEvents[count] = &Motors[motor]->axes[0].done;
        WaitCount = count + 1;
    }
}

void DualZaxis::homeMotor(int motor, std::int32_t position) {
    if (Motors[motor]) Motors[motor]->Set("HomePosition", nullptr, position);
}

void DualZaxis::presetSensor(int sensor, std::int32_t value) {
    if (Encoders[sensor]) Encoders[sensor]->Set("Value", nullptr, value);
}

int DualZaxis::Set(const char* key, const char* text, int value) {
    (void)text;
    (void)value;
    using K = DeviceDriver;
    // These are the sensor positions Process last published, read once so that both motors work
    // from the same pair. With e1 = 1000 and e2 = 1004, "HomePosition" passes 1000 to motor 1 and
    // 1004 to motor 2, while "HomeFromE1" passes 1000 to both.
    const std::int32_t e1 = axes[3].actualPosition, e2 = axes[4].actualPosition;
    // Takes an axis number (1 or 2) and the array index of the other motor, whose position becomes
    // the target. It blocks the caller on axis 0, where the completion arrives.
    auto moveAlone = [&](int axis, int other) {
        if (!Motors[other]) return;
        Move(axis, 0, Motors[other]->axes[0].actualPosition, kKeep, kKeep, kKeep, kKeep);
        WaitAxis(0);
    };
    if (K::KeyIs(key, "HomePosition")) {
        homeMotor(0, e1);
        homeMotor(1, e2);
    } else if (K::KeyIs(key, "Initialize")) {
        presetSensor(0, 0);
        presetSensor(1, 0);
    } else if (K::KeyIs(key, "HomeFromE1")) {
        homeMotor(0, e1);
        homeMotor(1, e1);
    } else if (K::KeyIs(key, "HomeFromE2")) {
        homeMotor(0, e2);
        homeMotor(1, e2);
    } else if (K::KeyIs(key, "M1_Home")) {
        homeMotor(0, e1);
    } else if (K::KeyIs(key, "M1_HomeFromE2")) {
        homeMotor(0, e2);
    } else if (K::KeyIs(key, "M1_MoveToM2")) {
        moveAlone(1, 1);
    } else if (K::KeyIs(key, "M2_Home")) {
        homeMotor(1, e2);
    } else if (K::KeyIs(key, "M2_HomeFromE1")) {
        homeMotor(1, e1);
    } else if (K::KeyIs(key, "M2_MoveToM1")) {
        moveAlone(2, 0);
    } else if (K::KeyIs(key, "E1_Zero")) {
        presetSensor(0, 0);
    } else if (K::KeyIs(key, "E1_CopyFromE2")) {
        presetSensor(0, e2);
    } else if (K::KeyIs(key, "E2_Zero")) {
        presetSensor(1, 0);
    } else if (K::KeyIs(key, "E2_CopyFromE1")) {
        presetSensor(1, e1);
    }
    return 0;
}

int DualZaxis::Get(const char* key, void* out, int selector) {
    const bool error = DeviceDriver::KeyIs(key, "ErrorMessage");
    if (!error && !DeviceDriver::KeyIs(key, "WarningMessage")) return 0;
    char* text = static_cast<char*>(out);
    // Emptied first, so a caller that gets no message reads an empty string.
    if (text) text[0] = 0;
    static const int kBySelector[4] = {2, 3, 0, 1};  // motor 1, motor 2, sensor 1, sensor 2 in Devices
    if (selector >= 1 && selector <= 4) {
        QVFdrv* device = Devices[kBySelector[selector - 1]];
        return device ? device->Get(key, out, 0) : 0;
    }
    if (error && Mismatch) {
        if (text) std::strcpy(text, "Encoders mismatch");
        return 1;
    }
    // The first device that is not ready gives the answer, even when its text is empty; later ones
    // are not asked. The caller's buffer must hold 128 bytes.
    for (QVFdrv* device : Devices) {
        if (!device || device->axes[0].ready) continue;
        char deviceText[160] = {};
        const int answer = device->Get(key, deviceText, 0);
        if (deviceText[0] && text) std::snprintf(text, 128, "%s: %s", device->name, deviceText);
        return answer;
    }
    return 0;
}

bool DualZaxis::ResetFault() {
    // Only devices that are not ready are reset. Mismatch is left to Process, which clears it once
    // the sensors agree again.
    for (QVFdrv* device : Devices)
        if (device && !device->axes[0].ready) device->ResetFault();
    return true;
}

void DualZaxis::Jog(int a, int on, int direction, std::int32_t v1, std::int32_t v2, std::int32_t v3) {
    (void)v1;
    (void)v2;
    (void)v3;
    if (a == 0 && !on && !requests[0][2]) {
        // No jog runs: the jog off completes at once, unless a request is under way; that one ends on its own.
        std::lock_guard lock(requestMutex_);
        // Both serials change only under requestMutex_, so a relaxed load is enough. With serial 7
        // begun and 6 ended, the event is left for Process to set.
        if (endedSerial_ == requestSerial_.load(std::memory_order_relaxed)) axes[0].done.Set();
        return;
    }
    const int running = a >= 0 && a < qvfdrv::kAxes ? requests[a][2] : 0;
    unitLog(logSource, "Jog !run && exec[a].jog=%d", running);
    unitLog(logSource, "Jog !run && exec[a].jog=%d", running);
    beginRequest(a == 0);
    if (on) {
        // Both motors take the fast refresh and axis 0's limits, even if only one will jog.
        // Process restores the idle refresh when the motion ends.
        for (MKT* motor : Motors) {
            if (!motor) continue;
            motor->axes[0].encoderRefreshMs = dualz::kFastRefreshMs;
            motor->axes[0].minPosition = axes[0].minPosition;
            motor->axes[0].maxPosition = axes[0].maxPosition;
        }
        for (int m = 0; m < 2; ++m) {
            if (!Motors[m] || !(a == 0 || a == m + 1)) continue;
            append(m);
            Motors[m]->Jog(0, on, direction, kKeep, kKeep, kKeep);
        }
    } else if (a == 0) {
        // Both sides stop at one position just beyond motor 1, within the axis limits.
        std::int32_t p = Motors[0] ? Motors[0]->axes[0].actualPosition.load() : 0;
        // With motor 1 at 1200 and direction 1, both sides get the target 1208; an upper limit of
        // 1205 would cut it to 1205.
        p += direction == 1 ? dualz::kStopOvershoot : -dualz::kStopOvershoot;
        // Equal limits count as no limits.
        if (axes[0].minPosition != axes[0].maxPosition) {
            if (p > axes[0].maxPosition) p = axes[0].maxPosition;
            if (p < axes[0].minPosition) p = axes[0].minPosition;
        }
        for (int m = 0; m < 2; ++m) {
            if (!Motors[m]) continue;
            append(m);
            Motors[m]->Stop(0, p);
        }
    } else if (a == 1 || a == 2) {
        unitLog(logSource, a == 1 ? "Stop1" : "Stop2");
        if (Motors[a - 1]) {
            append(a - 1);
            Motors[a - 1]->Jog(0, 0, direction, kKeep, kKeep, kKeep);
        }
    }
    // Raised last, when the list is complete. An axis that matches no motor leaves the list empty,
    // and Process then ends the request without waiting.
    Pending = 1;
}

bool DualZaxis::Move(int a, int mode, std::int32_t position, std::int32_t speed, std::int32_t acceleration,
                     std::int32_t deceleration, std::int32_t further) {
    // The range tests come first because they guard the index into axes.
    if (a < 0 || a >= qvfdrv::kAxes || !axes[a].ready) {
        // Nothing moves; a waiter on the axis must learn that, not find a completion that never happened.
        unitLog(logSource, "Move of axis %d refused: not ready", a);
        axes[0].errorWord = 511;
        if (a > 0 && a < qvfdrv::kAxes) axes[a].errorWord = 511;
        return false;
    }
    for (MKT* motor : Motors)
        if (motor) motor->axes[0].encoderRefreshMs = dualz::kFastRefreshMs;
    // For one motor alone the sensor comparison is switched off, since the two sides are then
    // meant to move apart or together.
    beginRequest(a == 0);
    for (int m = 0; m < 2; ++m) {
        if (!Motors[m] || !(a == 0 || a == m + 1)) continue;
        append(m);
        Motors[m]->Move(0, mode, position, speed, acceleration, deceleration, further);
    }
    Pending = 1;
    return true;
}

void DualZaxis::Home(int a, std::int32_t, std::int32_t) {
    {
        // The lock covers only the clearing: Jog below takes the same non-recursive mutex and
        // would deadlock if it were still held.
        std::lock_guard lock(requestMutex_);
        clearRequest(a);
    }
    // Both motors are homed whichever axis was asked for; the argument only selects the completion
    // that is reset.
    append(0);
    homeMotor(0, axes[3].actualPosition);
    append(1);
    homeMotor(1, axes[4].actualPosition);
    drivers::Sleep(800);
    unitLog(logSource, "Forced Z JOG after Home to enable Axor motors...");
    drivers::Sleep(100);
    unitLog(logSource, "Forced Z JOG 1 ON");
    // This starts a request of its own and replaces the list made above. The loop must keep
    // cycling during the sleeps, because the jog off below looks at the jog flag that Process
    // fills in.
    Jog(0, 1, 1, kKeep, kKeep, kKeep);
    drivers::Sleep(500);
    unitLog(logSource, "Forced Z JOG 1 OFF");
    unitLog(logSource, "Forced Z JOG 1 OFF");
    Jog(0, 0, 1, kKeep, kKeep, kKeep);
    drivers::Sleep(400);
    // If the jog's request has already ended, the list is empty and Process sets axis 0's
    // completion once more; otherwise the wait simply goes on.
    Pending = 1;
}

void DualZaxis::Process() {
    QVFaxis* m[2] = {Motors[0] ? &Motors[0]->axes[0] : nullptr, Motors[1] ? &Motors[1]->axes[0] : nullptr};
    QVFaxis* e[2] = {Encoders[0] ? &Encoders[0]->axes[0] : nullptr, Encoders[1] ? &Encoders[1]->axes[0] : nullptr};
    // With a device missing, nothing is published and no request is ended.
    if (!m[0] || !m[1] || !e[0] || !e[1]) return;

    if (e[0]->ready && e[1]->ready) {
        const int delta = std::abs(e[0]->actualPosition - e[1]->actualPosition);
        if (delta > MaxDelta) MaxDelta = delta;
        // The limit itself still passes: with 80, a delta of 80 is accepted and 81 is a mismatch.
        // While a sensor is not ready, the last verdict stands.
        if (delta > maxDelta() && BothMotors) {
            if (!Mismatch)
                unitLog(logSource, "e1=%d, e2=%d, delta=%d", e[0]->actualPosition.load(),
                        e[1]->actualPosition.load(), delta);
            Mismatch = 1;
        } else {
            Mismatch = 0;
        }
    }
    // The error is raised only on the change to mismatch, not in every cycle.
    if (Mismatch != LastMismatch) {
        LastMismatch = Mismatch;
        if (Mismatch) RaiseDeviceError(500, 1, 0, 0);
    }

    QVFaxis& z = axes[0];
    z.ready = !Mismatch && m[0]->ready && m[1]->ready && e[0]->ready && e[1]->ready;
    z.fault = m[0]->fault || m[1]->fault;
    for (int r = 0; r < 3; ++r) requests[0][r] = Motors[0]->requests[0][r] | Motors[1]->requests[0][r];
    const int busy = requests[0][0] || requests[0][1] || requests[0][2];
    // Both motors are aborted, so that a fault on one side does not leave the other driving on.
    // This repeats each cycle until neither is busy.
    if (busy && (z.fault || Mismatch)) {
        Motors[0]->Abort(0);
        Motors[1]->Abort(0);
    }
    // Acting only on the change keeps the fast refresh that Jog or Move sets shortly before the
    // motors report busy.
    if (busy != LastBusy) {
        LastBusy = busy;
        if (!busy) m[0]->encoderRefreshMs = m[1]->encoderRefreshMs = dualz::kIdleRefreshMs;
    }

    // The axis position is motor 1's, not an average, which matches the reference Jog uses for its
    // stop.
    z.actualPosition = m[0]->actualPosition;
    z.refDone = m[0]->refDone && m[1]->refDone;
    for (int i = 0; i < 2; ++i) {
        axes[1 + i].actualPosition = m[i]->actualPosition;
        axes[1 + i].ready = m[i]->ready;
        axes[1 + i].refDone = m[i]->refDone;
        axes[3 + i].actualPosition = e[i]->actualPosition;
        axes[3 + i].ready = e[i]->ready;
    }

    // Read before Pending and the list, so a request that begins during the checks shows up as a
    // different serial below.
    const std::uint32_t serial = requestSerial_.load(std::memory_order_acquire);
    if (Pending) {
        bool all = true;
        for (int i = 0; i < WaitCount; ++i) all = all && WaitEvents[i].load()->IsSet();
        // The loop never waits for a command thread: while one holds the lock, the end waits for a later cycle.
        // A request that began meanwhile is not this one's: it is left for the next cycles.
        std::unique_lock lock(requestMutex_, std::defer_lock);
        if (all && lock.try_lock() && requestSerial_.load(std::memory_order_relaxed) == serial) {
            // A motor that failed makes the axis request fail too.
            for (int i = 0; i < WaitCount && !z.errorWord; ++i)
                for (QVFaxis* ax : m)
                    if (WaitEvents[i].load() == &ax->done && ax->errorWord) z.errorWord = ax->errorWord;
            // Set after errorWord, so a thread woken by the completion already finds the error. If
            // both motors failed, the error of the one listed first is kept.
            z.done.Set();
            endedSerial_ = serial;
            WaitCount = 0;
            Pending = 0;
            // The largest delta is collected afresh from the end of each request.
            MaxDelta = 0;
            // A request of one motor alone switched the comparison off for its run only.
            BothMotors = 1;
        }
    }
}
