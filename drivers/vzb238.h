#pragma once
// VZB238 keypad (and its successor VZB243): twelve positions of two buttons each and twelve LEDs of four
// states. Button presses, long presses and releases become panel commands (PostPanelCommand), so the keypad
// and the touch screen share one command path; further byte variables of the program can act as buttons.
// Without a device address the keypad has no bus node and its buttons come from the added inputs only.
#include <cstdint>

#include "drivers/device_driver.h"

namespace vzb238 {
constexpr int kPositions = 12;
constexpr int kButtons = 2 * kPositions;
constexpr int kLeds = 12;
constexpr int kMaxAddedInputs = 128;
constexpr std::int64_t kLongPressMs = 1500;
constexpr std::uint32_t kSeen = 0xFFFFFFFFu;  // the first input word once the inputs matched it
// The bit of button k.j (k = 1..12, j = 1..2) in the button word.
constexpr int ButtonBit(int k, int j) { return 2 * (k - 1) + (j - 1); }
}  // namespace vzb238

class VZB238 : public DeviceDriver {
public:
    static VZB238* Create(const char* nodeName, int unit, const char* address);
    VZB238(const char* nodeName, int unit, const char* address);
    ~VZB238() override;

    // "OnPress:k.j", "OnLongPress:k.j", "OnRelease:k.j", "OnChange:k.j" / "OnChange:k" take the command id as
    // the value; "AddInput:k.j" takes a pointer to a byte image variable as the text argument.
    int Set(const char* key, const char* text, int value) override;
    // "Led:n" and "Button:k.j"; the axis argument is ignored.
    int BindAxisOutput(int axis, const char* signal, ImageVar<std::uint8_t>* variable) override;
    int BindAxisInput(int axis, const char* signal, ImageVar<std::uint8_t>* variable) override;
    void Process() override;
    int InitDevice() override;

    std::uint32_t firstInputWord() const { return firstInput_; }
    std::uint8_t button(int k, int j) const { return buttons_[vzb238::ButtonBit(k, j)]; }
    const char* model() const { return model_; }

    std::uint8_t in[8] = {};
    std::uint8_t out[8] = {};

private:
    struct AddedInput {
        std::uint32_t mask;
        const ImageVar<std::uint8_t>* variable;
    };
    // k.j after a key's prefix; false when the text names no button.
    static bool parseButton(const char* text, int& k, int& j, bool allowPosition);
    std::uint32_t boardWord() const;
    void post(std::int32_t id, int pressed);

    ImageVar<std::uint8_t> leds_[vzb238::kLeds] = {};
    std::uint8_t buttons_[vzb238::kButtons] = {};
    std::uint32_t lastWord_ = 0;
    std::uint32_t firstInput_ = 0;
    std::int32_t pressId_[vzb238::kButtons] = {};
    std::int32_t releaseId_[vzb238::kButtons] = {};
    std::int32_t longPressId_[vzb238::kButtons] = {};
    std::uint8_t longPress_[vzb238::kButtons] = {};
    std::uint32_t pendingMask_ = 0;
    int pendingBit_ = 0;
    std::int64_t pendingSince_ = 0;  // performance counter; 0 = not started
    AddedInput added_[vzb238::kMaxAddedInputs] = {};
    int addedCount_ = 0;
    char model_[8] = {};
};
