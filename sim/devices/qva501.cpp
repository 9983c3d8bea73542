/*
 * Simulates a position sensor that samples a motor's position, or one set by hand, and publishes
 * position and speed through its dictionary. The constructor hooks the preset and store commands
 * to dictionary writes, while onStep does the periodic measuring. Both use raw() for the tape's
 * place; offset_ is the shift between that and the reported position.
 */
#include "sim/devices/qva501.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {

// One count of the tape is a micrometre; the speed object is in mm/s.
constexpr double kCountsPerMm = 1000.0;

std::string qvaDescription() {
    using odtext::map;
    std::string s = odtext::identity(0x00080196, "QVA501-M", 0x000000AB, 0x00000501, 0x00010000);
    s += "0x1009 0 str const \"R1.2\"\n0x100A 0 str const \"0105\"\n0x1015 0 u16 rw 0\n";
    s += odtext::pdo(false, 1, 0x180, 0xFE, {map(0x6004, 0, 32), map(0x6030, 1, 16), map(0x2000, 0, 16)});
    s += R"(0x1800 5 u16 rw 5000
0x2000 0 u16 ro 0
0x5115 0 u8 rw 0
0x5122 0 u8 ro 1
0x5122 1 u8 ro 0
0x5F0A 0 u8 ro 1
0x5F0A 1 u8 rw 0
0x6003 0 i32 rw 0
0x6004 0 i32 ro 0
0x6030 0 u8 ro 1
0x6030 1 i16 ro 0
0x6509 0 i32 ro 0
0x650B 0 u32 ro 501042
)";
    return s;
}

}  // namespace

std::unique_ptr<Qva501> Qva501::make(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(qvaDescription(), nodeId, &error);
    // The text is built in this file, so a parse error is a programming mistake and not a matter
    // of input.
    if (!od) throw std::logic_error("QVA501 dictionary: " + error);
    auto sensor = std::make_unique<Qva501>(std::move(*od), nodeId);
    sensor->save();
    return sensor;
}

Qva501::Qva501(ObjectDictionary dictionary, std::uint8_t nodeId) : DeviceModel(std::move(dictionary), nodeId) {
    onWrite(kApplyPreset, 0, [this](const WriteEvent& e) -> std::uint32_t {
        // Only the value 1 applies the preset; other values change nothing.
        if (e.value != 1) return 0;
        const auto preset = static_cast<std::int32_t>(static_cast<std::uint32_t>(value(kPreset, 0).value_or(0)));
        // With the tape at 12000 and a preset of 5000 the offset becomes -7000, so a later raw
        // 12500 reads 5500. The position is also set here, so that it is right before the next
        // sample.
        offset_ = preset - raw();
        setValue(kOffset, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(offset_))));
        setValue(kPosition, 0, static_cast<std::uint32_t>(preset));
        return 0;
    });
    autoClear(kApplyPreset, 0, 1000);
    onWrite(0x1010, 1, [this](const WriteEvent& e) -> std::uint32_t {
        // A stored node id is the one the sensor answers at: its position PDO moves with it.
        const auto id = static_cast<std::uint32_t>(value(kNodeIdObject, 1).value_or(0));
        // The store command counts only with four bytes beginning with 's'. A programmed id of 5
        // moves the PDO to 0x185; 0 or an id above 127 leaves it where it is.
        if (e.bytes.size() == 4 && e.bytes[0] == 's' && id >= 1 && id <= 127) setValue(0x1800, 1, 0x180 + id);
        return 0;
    });
}

void Qva501::follow(std::function<double()> motorPosition, double countsPerMotorCount) {
    std::lock_guard lock(mutex());
    motor_ = std::move(motorPosition);
    scale_ = countsPerMotorCount;
}

void Qva501::setRawPosition(double counts) {
    std::lock_guard lock(mutex());
    rawPosition_ = counts;
}

void Qva501::setFault(std::uint16_t code) {
    std::lock_guard lock(mutex());
    setValue(kError, 1, code ? 1 : 0);
    emergency(code, code ? 0x01 : 0x00);
}

std::int32_t Qva501::position() const {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value(kPosition, 0).value_or(0)));
}

int Qva501::programmedNodeId() const { return static_cast<int>(value(kNodeIdObject, 1).value_or(0)); }

// The scale applies to a followed motor only; a position set by hand is already in sensor counts.
double Qva501::raw() const { return motor_ ? motor_() * scale_ : rawPosition_; }

void Qva501::onStep(std::int64_t nowUs, std::int64_t) {
    // The sensor measures once per refresh period; each new measurement goes out by its event PDO.
    const std::int64_t periodUs = std::max<std::int64_t>(1000, static_cast<std::int64_t>(value(0x1800, 5).value_or(0)) * 100);
    // A clock that has gone back does not block sampling: the sensor measures at once, and dt is
    // then 0, as on the first sample, which gives speed 0.
    if (sampledAt_ >= 0 && nowUs - sampledAt_ < periodUs && nowUs >= sampledAt_) return;
    const double r = raw();
    const double dt = sampledAt_ >= 0 && nowUs > sampledAt_ ? static_cast<double>(nowUs - sampledAt_) / 1e6 : 0;
    // 50000 counts in 0.5 s give 100 mm/s. The difference is taken before the offset, so applying
    // a preset causes no jump in speed.
    const double speed = dt > 0 ? (r - lastRaw_) / dt / kCountsPerMm : 0;
    sampledAt_ = nowUs;
    lastRaw_ = r;
    // The clamp comes before the conversion because a double outside the 16-bit range cannot be
    // converted to it reliably.
    setValue(kSpeed, 1, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(speed, -32768.0, 32767.0))));
    setValue(kPosition, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(r + offset_))));
}

}  // namespace qv::sim
