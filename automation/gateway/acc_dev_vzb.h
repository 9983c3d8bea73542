#pragma once
// A CANopen node on a CAN line of a VZB204 gateway: its PDOs travel as gateway records, its SDOs as commands.
#include "automation/acc_dev.h"

class VZB204;

class ACC_DEV_VZB : public ACC_DEV {
public:
    // The node of an address "pelor_vzb:<gateway>->can<line>:<node>"; null for an address the gateway cannot
    // serve (prefix not at the start, gateway number outside 1 to 32).
    static ACC_DEV* Create(const char* address);
    ~ACC_DEV_VZB() override;

    bool SendPdos() override;
    bool PrepareStop() override { return true; }
    bool Disconnect() override;
    bool SendSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* data) override;
    std::uint32_t ReadSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, void* buffer,
                          bool report) override;
    bool RequestPDO(int) override { return true; }
    // 1 when the download (or, without a file, the gateway reset) went through, 0 when it failed.
    int UpdateFirmware(const char* file) override;

    // The 8 configuration bytes sent with the node's configuration command.
    const std::uint8_t* ConfigBytes() const { return gatewaySettings + 1; }

    VZB204* link = nullptr;

private:
    ACC_DEV_VZB() : ACC_DEV(accdev::KindGateway) {}
};
