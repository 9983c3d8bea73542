#pragma once
// FLEXI: the CANopen gateway of the machine's modular safety controller. It brings in the controller's 64
// digital inputs, the state of the safety network ("Flexi Line"), the bytes of six linked devices, the
// diagnostic bytes of eight modules and the state of seven FlexiLoop chains, and sends 32 digital outputs and
// three control bits. The driver runs no logic of its own: it names and binds the points and lists the
// controller's faults as texts for the pages ("Status").
#include <atomic>
#include <cstdint>

#include "drivers/device_driver.h"

namespace flexi {
constexpr int kInputs = 64;
constexpr int kModules = 8;
constexpr int kLoops = 7;
// The "Status" list: its entries, the terminating null included.
constexpr int kStatusEntries = 128;
// Every module and loop failing with every bit, and every input message listed.
constexpr int kWorstCaseLines = kModules * 9 + kLoops * 8 + kInputs;
constexpr std::uint32_t kTeachMs = 500;
// Output PDO 4, byte 0.
constexpr std::uint8_t kTeach = 1u << 0, kMachineIsWide = 1u << 1, kMediaFeeding = 1u << 2;
}  // namespace flexi

class FLEXI : public DeviceDriver {
public:
    static FLEXI* Create(const char* nodeName, int unit, const char* address);
    FLEXI(const char* nodeName, int unit, const char* address);
    ~FLEXI() override;

    // "Teach" (blocks its caller for 500 ms); "Input message": the value is the input (1-64), the text the
    // message, kept by the caller, listed by "Status" while the input is 0.
    int Set(const char* key, const char* text, int value) override;
    // "Status": out is a const char*** that receives a new const char*[kStatusEntries] (free it with delete[]),
    // zero-filled and ended by the first null; answers 1 when no module or loop failed. "Version": the version
    // byte.
    int Get(const char* key, void* out, int axis) override;
    int BindAxisOutput(int axis, const char* signal, ImageVar<std::uint8_t>* variable) override;
    int BindAxisInput(int axis, const char* signal, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;
    void Process() override;
    int InitDevice() override;

    std::uint8_t in[4][8] = {};
    std::uint8_t out[4][8] = {};

private:
    const char* inputMessages_[flexi::kInputs] = {};
    std::atomic<bool> cycled_{false};
    // The teach pulse Set asks for; the cycle puts it into the output image beside the bound bits.
    ImageVar<std::uint8_t> teach_ = 0;
};
