#pragma once
// A driver's bus node wired straight to an in-process device model (stepped tests): SDO transfers go to the
// model's dictionary, output PDOs to the model's receive PDO with the same COB-ID, the model's transmit PDOs
// into the node's receive ring, its emergency messages into the node's EMCY fields. No threads, no time-outs:
// a model that does not answer fails the transfer at once, as a timed-out one would.
#include <cstdint>
#include <memory>

#include "automation/acc_dev.h"

namespace qv::sim {
class DeviceModel;
}

class ACC_DEV_STEPPED : public ACC_DEV {
public:
    // CANopen master result codes the transfers latch as the error's value (as the IXXAT node does).
    static constexpr std::int32_t kResultTimeout = 5;
    static constexpr std::int32_t kResultAborted = 4;  // the node aborted the transfer
    static constexpr std::int32_t kResultBufferTooSmall = 7;

    ACC_DEV_STEPPED(std::uint16_t kind, std::shared_ptr<qv::sim::DeviceModel> model);
    ~ACC_DEV_STEPPED() override;

    bool SendPdos() override;
    void StartNode() override;
    void EnterPreOperational() override;
    bool Disconnect() override;
    bool SendSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* data) override;
    std::uint32_t ReadSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, void* buffer,
                          bool report) override;
    bool RequestPDO(int number) override;
    // Preparing an update answers 1; writing firmware into a model is not supported (0).
    int UpdateFirmware(const char* file) override;

    qv::sim::DeviceModel& model() { return *model_; }
    // The abort code of the last failed SDO transfer (0 none; sdoabort::kNoAnswer for a time-out).
    std::uint32_t lastAbort() const { return lastAbort_; }
    // Transmit PDOs of the model that no input PDO of this node took.
    std::uint32_t unmatchedPdos() const { return unmatchedPdos_; }

private:
    void onModelPdo(int number, const std::uint8_t* data, std::size_t length);
    int inputFor(int modelNumber) const;

    std::shared_ptr<qv::sim::DeviceModel> model_;
    std::uint32_t lastAbort_ = 0;
    std::uint32_t unmatchedPdos_ = 0;
};
