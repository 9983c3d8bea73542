/*
 * Gives two PLC models their common behaviour on top of DeviceModel. Process data lives in the
 * dictionary's 64-bit objects and is edited in place by the bit, byte, word and long accessors,
 * while the status and parameter objects run through callbacks set in the constructor. Those
 * callbacks pass to the derived class, which builds the status block and takes the parameters.
 * Each step refreshes the derived class's inputs first and then settles the error flag, which
 * raiseError sets and the controller's reset bit clears.
 */
#include "sim/devices/legacy_plc_model.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "sim/devices/legacy_plc_dictionaries.h"

namespace qv::sim {

namespace {
ObjectDictionary parsed(const char* description, std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(description, nodeId, &error);
    if (!od) throw std::logic_error("legacy PLC dictionary: " + error);
    return std::move(*od);
}
}  // namespace

LegacyPlcModel::LegacyPlcModel(const char* description, std::uint8_t nodeId, std::uint16_t firmwareVersion)
    : DeviceModel(parsed(description, nodeId), nodeId), firmware_(firmwareVersion) {
    // The block is built anew in the read callback, so a setter that changes a field has nothing
    // to push into the dictionary.
    onRead(kPlcStatus, 0, [this](std::uint16_t, std::uint8_t) {
        ++statusReads_;
        setBytes(kPlcStatus, 0, statusBlock());
    });
    onWrite(kPlcParameters, 0, [this](const WriteEvent& e) -> std::uint32_t {
        // A refused write uses up one count and returns before the counter and onParameters, so
        // the derived class does not see that block. After refuseWrites(2) the third write is the
        // first to get through.
        if (refuse_ > 0) {
            --refuse_;
            return sdoabort::kGeneral;
        }
        ++parameterWrites_;
        onParameters(e.bytes);
        return 0;
    });
}

// pdo counts from 0 but the subindices from 1, so pdo 0 reads subindex 1. A value that cannot be
// had reads as 0.
std::uint64_t LegacyPlcModel::inputs(int pdo) const {
    return value(kPlcInputs, static_cast<std::uint8_t>(pdo + 1)).value_or(0);
}

std::uint64_t LegacyPlcModel::outputs(int pdo) const {
    return value(kPlcOutputs, static_cast<std::uint8_t>(pdo + 1)).value_or(0);
}

bool LegacyPlcModel::inBit(int n) const {
    std::lock_guard lock(mutex());
    // For n = 70 this takes inputs(1) and shifts it by 6.
    return (inputs(n / 64) >> (n % 64)) & 1;
}

void LegacyPlcModel::setInBit(int n, bool on) {
    std::lock_guard lock(mutex());
    // The lock spans the read, the change and the write-back, so another holder of the mutex
    // cannot change a neighbouring bit in between and have it overwritten.
    std::uint64_t v = inputs(n / 64);
    // The one must be 64 bits wide, because n % 64 reaches 63 and an int cannot be shifted that
    // far.
    std::uint64_t mask = 1ULL << (n % 64);
    setValue(kPlcInputs, static_cast<std::uint8_t>(n / 64 + 1), on ? v | mask : v & ~mask);
}

bool LegacyPlcModel::outBit(int n) const {
    std::lock_guard lock(mutex());
    return (outputs(n / 64) >> (n % 64)) & 1;
}

std::uint8_t LegacyPlcModel::inByte(int pdo, int offset) const {
    std::lock_guard lock(mutex());
    // The cast keeps the low eight bits after the shift: offset 2 of 0x11223344 gives 0x22. The
    // offset must stay within 0 to 7, as a shift by 64 is undefined.
    return static_cast<std::uint8_t>(inputs(pdo) >> (8 * offset));
}

void LegacyPlcModel::setInByte(int pdo, int offset, std::uint8_t b) {
    std::lock_guard lock(mutex());
    std::uint64_t v = inputs(pdo);
    // The old byte is cleared first, since the OR below could only add bits to it.
    v &= ~(0xFFULL << (8 * offset));
    v |= std::uint64_t(b) << (8 * offset);
    setValue(kPlcInputs, static_cast<std::uint8_t>(pdo + 1), v);
}

std::uint8_t LegacyPlcModel::outByte(int pdo, int offset) const {
    std::lock_guard lock(mutex());
    return static_cast<std::uint8_t>(outputs(pdo) >> (8 * offset));
}

std::int32_t LegacyPlcModel::outLong(int pdo, int offset) const {
    std::lock_guard lock(mutex());
    // The offset counts bytes, not longs. Up to 4 all 32 bits come from the PDO; beyond that the
    // shift fills the top with zeros.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(outputs(pdo) >> (8 * offset)));
}

void LegacyPlcModel::setInLong(int pdo, int offset, std::int32_t value) {
    std::lock_guard lock(mutex());
    std::uint64_t v = inputs(pdo);
    v &= ~(0xFFFFFFFFULL << (8 * offset));
    // The step through uint32_t stops sign extension: -1 becomes 0xFFFFFFFF, where a direct
    // widening would also set the bits above and spoil the bytes after the long.
    v |= std::uint64_t(static_cast<std::uint32_t>(value)) << (8 * offset);
    setValue(kPlcInputs, static_cast<std::uint8_t>(pdo + 1), v);
}

void LegacyPlcModel::setInWord(int pdo, int offset, std::int16_t value) {
    std::lock_guard lock(mutex());
    std::uint64_t v = inputs(pdo);
    v &= ~(0xFFFFULL << (8 * offset));
    // With -2 at offset 2, 0xFFFE lands in bits 16 to 31 and the other six bytes stay as they
    // were.
    v |= std::uint64_t(static_cast<std::uint16_t>(value)) << (8 * offset);
    setValue(kPlcInputs, static_cast<std::uint8_t>(pdo + 1), v);
}

void LegacyPlcModel::raiseError(std::int32_t code) {
    std::lock_guard lock(mutex());
    errorCode_ = code;
    errorFlag_ = true;
}

void LegacyPlcModel::setErrorCode(std::int32_t code) {
    std::lock_guard lock(mutex());
    errorCode_ = code;
}

bool LegacyPlcModel::errorFlag() const {
    std::lock_guard lock(mutex());
    return errorFlag_;
}

std::int32_t LegacyPlcModel::errorCode() const {
    std::lock_guard lock(mutex());
    return errorCode_;
}

void LegacyPlcModel::refuseWrites(int n) {
    std::lock_guard lock(mutex());
    refuse_ = n;
}

void LegacyPlcModel::failStatusReads(bool on) { timeOutSdo(kPlcStatus, 0, on); }

void LegacyPlcModel::setResetIgnored(bool on) {
    std::lock_guard lock(mutex());
    resetIgnored_ = on;
}

void LegacyPlcModel::setFirmwareVersion(std::uint16_t version) {
    std::lock_guard lock(mutex());
    firmware_ = version;
}

std::uint16_t LegacyPlcModel::firmwareVersion() const {
    std::lock_guard lock(mutex());
    return firmware_;
}

int LegacyPlcModel::parameterWrites() const {
    std::lock_guard lock(mutex());
    return parameterWrites_;
}

int LegacyPlcModel::statusReads() const {
    std::lock_guard lock(mutex());
    return statusReads_;
}

void LegacyPlcModel::onStep(std::int64_t nowUs, std::int64_t elapsedUs) {
    // The derived class runs first, so a fault it raises here reaches the input bit in the same
    // step.
    updateInputs(nowUs, elapsedUs);
    // The reset bit is tested as a level, not an edge, so the flag is cleared on each step while
    // the bit stays set. The error code is kept.
    if (errorFlag_ && outBit(kResetErrorBit) && !resetIgnored_) errorFlag_ = false;
    setInBit(kErrorFlagBit, errorFlag_);
}

void LegacyPlcModel::putBigEndian(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value,
                                  int width) {
    // Bytes are filled from the last to the first: 0x0102 with width 2 at offset 24 puts 0x02 at
    // 25, then 0x01 at 24. Positions past the end are skipped but the shift still runs, so the
    // remaining bytes keep their places.
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        if (offset + static_cast<std::size_t>(i) < bytes.size())
            bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
}

std::uint32_t LegacyPlcModel::getBigEndian(const std::vector<std::uint8_t>& bytes, std::size_t offset, int width) {
    std::uint32_t v = 0;
    // Reading stops at the end of the block, and the bytes present form a shorter number: a lone
    // 0x12 read with width 2 gives 0x12, not 0x1200.
    for (int i = 0; i < width && offset + static_cast<std::size_t>(i) < bytes.size(); ++i)
        v = v << 8 | bytes[offset + static_cast<std::size_t>(i)];
    return v;
}

}  // namespace qv::sim
