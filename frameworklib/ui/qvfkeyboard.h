#pragma once
// The on-screen keyboard: edits one parameter modally, with a four-column keypad for numbers and a
// fourteen-unit keyboard with Shift and Caps lock for everything else. Characters the parameter refuses are
// never typed; Enter commits only a valid text. A parameter's keypad page shows beside the keys.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/ui/qvfmodal.h"

class QVFpage;
class QVFparm;

class QVFkeyboard : public QVFmodal {
public:
    static constexpr int kPromptId = 4999;
    static constexpr int kEnterId = 10000;
    static constexpr int kEscId = 10001;
    static constexpr int kDefId = 10002;
    static constexpr int kBackspaceId = 10003;
    static constexpr int kClearId = 10005;
    static constexpr int kCapsId = 10006;
    static constexpr int kLeftShiftId = 10007;
    static constexpr int kRightShiftId = 10008;
    static constexpr int kCharBaseId = 10009;
    static constexpr int kEntrySize = 100;
    static constexpr int kTimerKeypad = 1;
    static constexpr int kKeypadPeriodMs = 500;

    // Builds and shows the keyboard over the panel and starts the edit; then RunModal gives 1 (committed) or
    // 0 (cancelled).
    QVFkeyboard(const char* prompt, QVFparm* parm, int password);
    ~QVFkeyboard() override;

    // The longest entry a parameter of that maximum text length may type; longer maxima are cut to the entry.
    static int EntryLimit(std::int32_t inputLength);

    bool IsEntryValid() const { return valid != 0; }
    // A keypad page copies a reading into the parameter being edited.
    void SetValue(int value);

    std::uint8_t shift = 0;
    std::uint8_t capsLock = 0;
    std::uint8_t typedWithShift = 0;
    QVFparm* parm = nullptr;
    const char* prompt = nullptr;
    std::int32_t password = 0;
    char entry[kEntrySize] = {};
    // "<name> changed from <old text> to", for the change log line of a committed edit.
    std::string logPrefix;
    std::uint8_t cursor = 0;
    std::uint8_t lengthMark = 0;
    std::uint8_t valid = 2;
    std::int16_t boxX = 0, boxY = 0, boxW = 0, boxH = 0;
    std::int16_t gridX = 0, gridY = 0;
    std::int16_t cellWidth = 0, cellHeight = 0;
    std::int16_t columns = 0, rows = 0;
    // The key unit and the left edge of the key rows of the alphanumeric keyboard.
    int keyUnit = 0, keyLeft = 0;
    // The text the entry field shows (bullets in password mode).
    std::wstring shownText;

    bool OnCommand(int id, int param, bool async) override;
    void OnTouchDown(int onBackground, int x, int y) override;
    void OnTouchUp(int onBackground, int x, int y) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    bool numeric() const;
    QVFpage* keypadPage() const;
    void sizeBox();
    void drawGround();
    void buildKeypad();
    void buildKeyboard();
    void disableRefusedKeys();
    void onChar(unsigned code);
    void pressKey(int id);
    void updateLayers();
    void clearEntry();
    void entryField(int& x, int& y, int& w, int& h) const;
    void drawEntry();
    int limit_ = 0;
    // Between the start of the edit and its commit or cancel.
    bool editOpen_ = false;
    QVFwnd* previousOwner_ = nullptr;
    // Keys of rows 4 to 6: normal layer, shifted layer.
    std::vector<std::pair<QVFwidget*, QVFwidget*>> layerPairs_;
};
