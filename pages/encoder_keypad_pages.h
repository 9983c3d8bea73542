#pragma once
// The position and sensor keypads the keyboard shows beside its keys while a position or threshold
// parameter of the mechanical parameters tree is edited: each shows its live value on "Current position"
// (a touch copies it into the keyboard); the position keypads also move their axis. The six classes share
// the live-value button and differ only in their reading and their axis buttons, so they live together.
#include <cstdint>
#include <optional>

#include "frameworklib/ui/qvfpage.h"

constexpr int kCurrentValueId = 1482;

// The carriage jog arrows 1480 (left) and 1481 (right) of the keypads, pressed or released; false for another
// id. Left from the capping station uncaps and goes to the printing position first; right there does nothing.
bool CarriageJogArrow(int id, bool pressed);

class EncoderKeypadPage : public QVFpage {
public:
    using QVFpage::QVFpage;
    void DeclareControls(QVFpage* target) override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

protected:
    // The live value; none while the machine is being rebuilt.
    virtual std::optional<int> LiveValue() = 0;
    // The keypad's axis buttons, after the live-value button.
    virtual void DeclareAxisControls(QVFpage* target) {}
    virtual bool OnAxisCommand(int id) { return false; }
    // Whether the finger is on the button: a momentary button sends its id when pressed and again when released.
    bool Pressed(int id);

private:
    void showValue(std::optional<int> value);
};

class UI_PAGE_X_Encoder_Keyboard : public EncoderKeypadPage {
public:
    UI_PAGE_X_Encoder_Keyboard() : EncoderKeypadPage("X_Encoder_Keyboard") {}

protected:
    std::optional<int> LiveValue() override;
    void DeclareAxisControls(QVFpage* target) override;
    bool OnAxisCommand(int id) override;
};

class UI_PAGE_Z_Encoder_Keyboard : public EncoderKeypadPage {
public:
    UI_PAGE_Z_Encoder_Keyboard() : EncoderKeypadPage("Z_Encoder_Keyboard") {}

protected:
    std::optional<int> LiveValue() override;
    void DeclareAxisControls(QVFpage* target) override;
    bool OnAxisCommand(int id) override;
};

class UI_PAGE_S_Encoder_Keyboard : public EncoderKeypadPage {
public:
    UI_PAGE_S_Encoder_Keyboard() : EncoderKeypadPage("S_Encoder_Keyboard") {}

protected:
    std::optional<int> LiveValue() override;
};

class UI_PAGE_Wiper_Encoder_Keyboard : public EncoderKeypadPage {
public:
    UI_PAGE_Wiper_Encoder_Keyboard() : EncoderKeypadPage("Wiper_Encoder_Keyboard") {}

protected:
    std::optional<int> LiveValue() override;
    void DeclareAxisControls(QVFpage* target) override;
    bool OnAxisCommand(int id) override;
};

class UI_PAGE_FoldSensor_Abort_Keyboard : public EncoderKeypadPage {
public:
    UI_PAGE_FoldSensor_Abort_Keyboard() : EncoderKeypadPage("FoldSensor_Abort_Keyboard") {}

protected:
    std::optional<int> LiveValue() override;
};

class UI_PAGE_FoldSensor_Pause_Keyboard : public EncoderKeypadPage {
public:
    UI_PAGE_FoldSensor_Pause_Keyboard() : EncoderKeypadPage("FoldSensor_Pause_Keyboard") {}

protected:
    std::optional<int> LiveValue() override;
};

// The pulses of 0.1 mm of carriage height at an encoder resolution in dpi (integer part).
int ZTenthMillimetrePulses(double resolution);
