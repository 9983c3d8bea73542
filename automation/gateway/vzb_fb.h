#pragma once
// Function blocks run inside a VZB204 gateway: pins exchanged like PDOs on line 5, parameters, links and
// mapped objects written at download.
#include <cstdint>
#include <vector>

class VZB204;

struct VZB_FB_PIN {
    std::uint8_t slot;  // 1 to 4; 0 ends a table
    std::uint8_t kind;  // 0 input, 1 output, 2 alert
    const char* low;
    const char* high;   // may be null
};

namespace vzbfb {
enum Type : std::uint32_t { Selector = 1, Delta = 2, Pid = 3, Compute = 4 };
constexpr int kMaxParameters = 24;
constexpr int kMaxProgram = 64;
constexpr std::uint16_t kParameterObject = 0xF001;
constexpr std::uint16_t kProgramObject = 0xF003;
constexpr std::uint16_t kLinkSourceObject = 0xF101;
constexpr std::uint16_t kLinkTargetObject = 0xF102;
constexpr std::uint32_t kPinBase = 0x0400000A;  // width 32, line 5

struct Position {
    int output, line, node, pdo, offset, width;
};
Position Unpack(std::uint32_t packed);
// Word index of a packed position; function blocks count 4 slots a node, nodes 8 PDOs.
std::uint32_t WordIndex(const Position& p, bool eightPdoRule);
std::uint32_t SourceDescriptor(std::uint32_t packed);
}  // namespace vzbfb

class VZB_FB {
public:
    struct PinRoute {
        std::uint32_t offset, position;
    };

    VZB_FB(std::uint32_t type, std::uint8_t slots, std::uint32_t parameterCount, const VZB_FB_PIN* pins,
           const char* const* parameterNames);
    // Leaves its gateway's block list: a gateway must not download or flush a block that is gone.
    virtual ~VZB_FB();
    VZB_FB(const VZB_FB&) = delete;
    VZB_FB& operator=(const VZB_FB&) = delete;

    virtual void UpdateMonitorValues() {}
    virtual bool Download(VZB204* gateway);

    // False when the gateway of that number does not exist.
    bool Attach(int gatewayNumber, const char* blockName);
    std::uint32_t PinLinkWord(const char* pin) const;
    // False when no pin has that name.
    bool Link(const char* pin, std::uint32_t source);
    bool MapObject(std::uint32_t target, const char* pin);
    bool SendParameter(int i);
    bool WriteObject(std::uint16_t index, std::uint8_t subindex, std::uint32_t value);
    void SendOutputs();
    void Enable(std::uint16_t setting);
    // Event thread: a slot value reported by the gateway.
    void ReceiveSlot(int slot, bool output, std::uint64_t value);

    // The 32-bit pin value of a slot half, and setting it (input side).
    std::uint32_t Input32(int slot, int half) const { return static_cast<std::uint32_t>(inputs[slot - 1] >> (32 * half)); }
    std::uint32_t Output32(int slot, int half) const { return static_cast<std::uint32_t>(outputs[slot - 1] >> (32 * half)); }
    void SetInput32(int slot, int half, std::uint32_t value);

    char name[32] = {};
    std::int32_t blockId = 0;
    std::uint64_t inputs[4] = {};
    std::uint64_t outputs[4] = {};
    std::int32_t parameters[vzbfb::kMaxParameters] = {};
    std::uint8_t display[40] = {};
    const VZB_FB_PIN* pins;
    const char* const* parameterNames;
    const char* const* displayNames = nullptr;
    std::uint64_t linkMasks[4] = {};
    VZB204* gateway = nullptr;
    std::uint32_t type;
    std::uint32_t parameterCount;
    std::uint64_t lastSent[4] = {};
    std::uint8_t slotCount;
    std::vector<PinRoute> links;
    std::vector<PinRoute> mappedObjects;
    std::int32_t inputMap = 0, outputMap = 0, alertSlot = 0;

protected:
    bool DownloadCommon(VZB204* gateway);
    void SetFloat(int i, float v);
};

class VZB_FB_SELECTOR : public VZB_FB {
public:
    VZB_FB_SELECTOR();
};

class VZB_FB_DELTA : public VZB_FB {
public:
    VZB_FB_DELTA();
};

class VZB_FB_PID : public VZB_FB {
public:
    VZB_FB_PID();
    void SetSetPoint(std::int32_t value);
    void SetSetPoint(float value);
    void UpdateMonitorValues() override;
    float displayValues[3] = {};
};

class VZB_FB_COMPUTE : public VZB_FB {
public:
    VZB_FB_COMPUTE();
    bool Download(VZB204* gateway) override;
    // Appends the instructions of the text; false when they would pass 64 words (nothing past that is kept).
    bool Compile(const char* text);
    std::uint32_t program[vzbfb::kMaxProgram] = {};
    std::uint32_t programLength = 0;
};
