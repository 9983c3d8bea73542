#pragma once
// QVA501 magnetic-tape position sensor on CANopen: the second measuring system of a head-height axis. Its
// position and speed go into axis 0; its emergency codes are device errors, and the axis is not ready while the
// sensor reports a fault and ready again a second after it cleared. It can take a new node id, a refresh time
// (event timer of its position PDO) and a preset position.
#include <cstdint>

#include "drivers/device_driver.h"
#include "frameworklib/core/control/interval_timer.h"

namespace qva501 {
// The sensor is ready again this long after its fault cleared.
constexpr std::int32_t kReadyDelayMs = 1000;
constexpr std::int32_t kDefaultRefreshMs = 500;
}  // namespace qva501

class QVA501 : public DeviceDriver {
public:
    static QVA501* Create(const char* name, int unit, const char* address);

    QVA501(const char* name, int unit, const char* address);
    ~QVA501() override;

    int Set(const char* key, const char* text, int value) override;
    int Get(const char* key, void* out, int axis) override;
    void PreCycle() override;
    int InitDevice() override;

    std::uint32_t serial() const { return serial_; }
    std::uint32_t errorCode() const { return errorCode_; }
    bool busTerminator() const { return terminator_ != 0; }

    // Input PDO 1: position (i32), speed in mm/s (i16), reserved.
    std::uint8_t in[8] = {};

private:
    std::uint16_t refreshSent_ = 0;
    std::uint8_t nodeIdToProgram_ = 0;
    std::uint8_t terminator_ = 0;
    IntervalTimer readyTimer_;
    bool readyTimerRunning_ = false;
    bool initError_ = false;
    std::uint32_t serial_ = 0;
    std::uint32_t errorCode_ = 0;
    char errorText_[64] = {};
};
