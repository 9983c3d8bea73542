#include "sim/devices/legacy_motion_plc.h"

#include <cstring>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"

namespace qv::sim {

namespace {
LegacyMotionPlc* current = nullptr;

constexpr std::uint16_t kStatusObject = 0x2510;
constexpr std::uint16_t kParameterObject = 0x2500;
constexpr int kErrorFlag = 30;
constexpr int kWarningFlag = 57;
constexpr int kResetError = 16;

struct Wiring {
    PlcAction action;
    std::initializer_list<int> commands;
    int busy;
    bool jog;  // busy while the command is held
};
const Wiring kWiring[] = {
    {PlcAction::XHome, {29}, 27, false},       {PlcAction::XMove, {27, 26}, 29, false},
    {PlcAction::XJog, {15, 14}, 24, true},     {PlcAction::YMove, {25, 24}, 28, false},
    {PlcAction::YJog, {31, 30}, 23, true},     {PlcAction::ZHome, {0}, 18, false},
    {PlcAction::ZMove, {63}, 20, false},       {PlcAction::ZJog, {2, 1}, 19, true},
    {PlcAction::Wiping, {61}, 27, false},      {PlcAction::WiperMove, {39, 38, 37}, 27, false},
};
}  // namespace

// The node the unit's driver talks through: SDO to the model, PDOs by the driver's own images.
class LegacyPlcNode : public ACC_DEV {
public:
    explicit LegacyPlcNode(LegacyMotionPlc* model) : ACC_DEV(accdev::KindIxxat), model_(model) {
        SetConnected(true);
        if (model) model->node_ = this;
    }
    ~LegacyPlcNode() override {
        if (model_ && model_->node_ == this) model_->node_ = nullptr;
    }
    bool SendSDO(std::uint16_t index, std::uint8_t, std::uint8_t length, const void* data) override {
        if (model_ && model_->sdoWrite(index, static_cast<const std::uint8_t*>(data), length)) return true;
        FieldBus::RaiseError(0, 414, model_ ? LegacyMotionPlc::kRefused : LegacyMotionPlc::kTimeout, nodeId, 0,
                             nullptr);
        return false;
    }
    std::uint32_t ReadSDO(std::uint16_t index, std::uint8_t, std::uint8_t length, void* buffer, bool report) override {
        int n = model_ ? model_->sdoRead(index, static_cast<std::uint8_t*>(buffer), length) : 0;
        if (n > 0) return static_cast<std::uint32_t>(n);
        if (report) FieldBus::RaiseError(0, 413, LegacyMotionPlc::kTimeout, nodeId, 0, nullptr);
        return 0;
    }
    LegacyMotionPlc* model_;
};

namespace {
ACC_DEV* makeNode(const char*) {
    return new LegacyPlcNode(current);
}
}  // namespace

LegacyMotionPlc::LegacyMotionPlc() {
    current = this;
    FieldBus::RegisterNodeFactory(accdev::KindIxxat, makeNode);
}

LegacyMotionPlc::~LegacyMotionPlc() {
    if (auto* n = static_cast<LegacyPlcNode*>(node_)) n->model_ = nullptr;
    if (current == this) current = nullptr;
}

void LegacyMotionPlc::setInBit(int n, bool on) {
    std::uint64_t mask = 1ULL << (n % 64);
    in_[n / 64] = on ? in_[n / 64] | mask : in_[n / 64] & ~mask;
}

bool LegacyMotionPlc::outBit(int n) const {
    if (!node_ || node_->txCount <= n / 64 || !node_->tx[n / 64].source) return false;
    return (node_->tx[n / 64].source[(n % 64) / 8] >> (n % 8)) & 1;
}

std::int32_t LegacyMotionPlc::outLong(int pdo, int offset) const {
    std::int32_t v = 0;
    if (node_ && node_->txCount > pdo && node_->tx[pdo].source) std::memcpy(&v, node_->tx[pdo].source + offset, 4);
    return v;
}

std::uint32_t LegacyMotionPlc::field(const std::array<std::uint8_t, 100>& b, int offset, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width && offset + i < 100; ++i) v = v << 8 | b[static_cast<std::size_t>(offset + i)];
    return v;
}

bool LegacyMotionPlc::sdoWrite(std::uint16_t index, const std::uint8_t* data, int length) {
    if (refuseWrites > 0) {
        --refuseWrites;
        return false;
    }
    if (index != kParameterObject || length < 100) return false;
    // The last byte names the block.
    if (data[99] == 0) {
        std::memcpy(block1_.data(), data, 100);
        ++block1Writes;
    } else {
        std::memcpy(block2_.data(), data, 100);
        ++block2Writes;
    }
    return true;
}

int LegacyMotionPlc::sdoRead(std::uint16_t index, std::uint8_t* data, int length) {
    if (index != kStatusObject || failStatusRead || length < 20) return 0;
    std::memset(data, 0, static_cast<std::size_t>(length));
    auto be = [&](int offset, std::uint32_t v, int width) {
        for (int i = width - 1; i >= 0; --i, v >>= 8) data[offset + i] = static_cast<std::uint8_t>(v);
    };
    be(4, statusWord, 4);
    be(14, static_cast<std::uint16_t>(errorCode), 2);
    be(18, firmwareVersion, 2);
    ++statusReads;
    return length;
}

void LegacyMotionPlc::raiseError(std::int16_t code) {
    errorCode = code;
    errorFlag_ = true;
}

void LegacyMotionPlc::runAction(PlcAction a, bool commanded, int busyBit, std::int64_t now) {
    (void)busyBit;
    ActionState& s = actions_[static_cast<int>(a)];
    PlcFault f = fault[static_cast<int>(a)];
    if (commanded && s.phase == 0) {
        s.phase = 1;
        s.since = now;
    }
    if (s.phase == 1 && f != PlcFault::BusyNeverRises && now - s.since >= riseDelayUs) {
        s.phase = 2;
        s.since = now;
        if (f == PlcFault::ErrorDuringMove) raiseError(errorCode ? errorCode : 103);
    }
    if (s.phase == 1 && !commanded && f == PlcFault::BusyNeverRises) s.phase = 0;
}

void LegacyMotionPlc::step(std::int64_t now) {
    now_ = now;
    if (!node_) return;
    for (const Wiring& w : kWiring) {
        bool commanded = false;
        for (int b : w.commands) commanded = commanded || outBit(b);
        ActionState& s = actions_[static_cast<int>(w.action)];
        PlcFault f = fault[static_cast<int>(w.action)];
        runAction(w.action, commanded, w.busy, now);
        if (s.phase == 2) {
            bool ends = w.jog ? !commanded : now - s.since >= actionUs;
            if (f == PlcFault::ErrorDuringMove) ends = !errorFlag_;
            if (f == PlcFault::BusyNeverFalls) ends = false;
            if (ends) {
                s.phase = commanded ? 3 : 0;
                if (w.action == PlcAction::XMove) encoders[0] = outLong(1, 0);
                if (w.action == PlcAction::YMove) encoders[1] = outLong(1, 4);
                if (w.action == PlcAction::ZMove) encoders[3] = static_cast<std::int32_t>(block1(16, 4));
            }
        }
        if (s.phase == 3 && !commanded) s.phase = 0;
    }
    for (int bit : {27, 29, 28, 24, 23, 18, 20, 19}) setInBit(bit, false);
    for (const Wiring& w : kWiring)
        if (actions_[static_cast<int>(w.action)].phase == 2) setInBit(w.busy, true);

    // Encoder fetch: ready rises a little after the request and drops with it.
    if (outBit(23)) {
        if (fetchSince_ < 0) fetchSince_ = now;
        if (now - fetchSince_ >= riseDelayUs) setInBit(14, true);
    } else {
        fetchSince_ = -1;
        setInBit(14, false);
    }
    // Capping follows its position command; "Capping down" is open.
    setInBit(21, outBit(5));
    setInBit(22, !outBit(5));
    if (errorFlag_ && outBit(kResetError) && !resetIgnored) errorFlag_ = false;
    setInBit(kErrorFlag, errorFlag_);
    setInBit(kWarningFlag, false);
    setInBit(2, drivesFault);
    setInBit(10, true);  // front door closed

    std::uint8_t pdo[8];
    std::memcpy(pdo, &in_[0], 8);
    node_->StoreDirect(0, pdo, 8);
    std::memcpy(pdo, &encoders[0], 4);
    std::memcpy(pdo + 4, &encoders[1], 4);
    node_->StoreDirect(1, pdo, 8);
    std::memcpy(pdo, &encoders[2], 4);
    std::memcpy(pdo + 4, &encoders[3], 4);
    node_->StoreDirect(2, pdo, 8);
    std::memset(pdo, 0, 8);
    std::memcpy(pdo, &errorCode, 2);
    node_->StoreDirect(3, pdo, 8);
}

}  // namespace qv::sim
