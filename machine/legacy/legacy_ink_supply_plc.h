#pragma once
// The ink-supply PLC of the older machines (CAN node 104): main and secondary tanks of eight colours, their
// valves and pumps, the negative-pressure sensors, the UV lamps and the wiper water. This unit maps its PDO bits
// onto the per-colour machine state, sends it a parameter block by SDO, updates its firmware at the bus start,
// decodes its error code and runs the error-reset handshake "Reset InkSupply".
#include <atomic>
#include <cstdint>
#include <vector>

#include "automation/control/qvfphase.h"
#include "machine/legacy/legacy_motion_plc.h"
#include "machine/legacy/legacy_plc.h"
#include "machine/legacy/legacy_sequences.h"

class ACC_SDO;

namespace legacy {
constexpr int kInkSupplyNode = 104;
constexpr int kInkStatusSize = 28;
constexpr int kInkParameterSize = 88;  // converted; the block sent is kBlockSize with zeros after
constexpr const char* kInkStatusLayout = "11111111111111111111111122";
constexpr const char* kInkParameterLayout = "444444222222222222222222211111111111111111111111111";

// The status block as the PLC sends it, in host order once read.
struct InkSupplyStatus {
    std::uint8_t reserved[23];
    std::uint8_t hardwareCode;
    std::uint16_t errorCode;
    std::uint16_t firmwareVersion;  // 100 is V1.00
};
static_assert(sizeof(InkSupplyStatus) == kInkStatusSize);

enum class InkReset { IDLE, ATTESA_SET, ATTESA_ACK };

// The names of the PLC's PDO bits, as the unit registers them (QVFdrv::AddIoNames). One table for the process.
const std::vector<IO_MAP_ROW>& InkSupplyBitDescription();
}  // namespace legacy

class Legacy_InkSupply_PLC : public SingleLegacyPlc<Legacy_InkSupply_PLC> {
public:
    Legacy_InkSupply_PLC(const char* selector, const char* deviceName, int unitNumber, const char* address);
    ~Legacy_InkSupply_PLC() override;

    bool UpdateSettings() override;  // TransmitUnitParameters
    void Process() override;
    int InitDevice() override;

    // Writes the parameter block now (the cycle while a transfer is requested, and the device initialisation).
    bool TransmitInkSupplyParameters();

    std::uint8_t OutByte(int pdo, int offset) const { return out_[pdo][offset]; }

    const char* FirmwareBaseName() const { return firmwareBase_; }
    const legacy::InkSupplyStatus& Status() const { return status_; }
    const legacy::ParameterBlock& Parameters() const { return parameters_; }
    legacy::InkReset ResetPhase() const { return static_cast<legacy::InkReset>(static_cast<int>(resetPhase_)); }

    std::atomic<std::uint8_t> transmitRequest{0};

private:
    bool refreshParameters();
    void copyTanks();
    void copyOutputs();
    void copyAnalogs();
    void handleErrors();
    void raisePlcError(int code);
    void resetHandshake();

    char firmwareBase_[16] = {};
    bool present_ = false;
    legacy::InkSupplyStatus status_{};
    legacy::ParameterBlock parameters_;
    ACC_SDO* statusSdo_ = nullptr;
    ACC_SDO* parameterSdo_ = nullptr;
    int transferAttempts_ = 0;
    int statusAttempts_ = 0;
    bool errorLatch_ = false;
    QVFphase resetPhase_{"Reset InkSupply", "IDLE", "ATTESA SET", "ATTESA ACK", nullptr};
    legacy::PlcTimeouts timeouts_;
};
