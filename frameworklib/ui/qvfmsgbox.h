#pragma once
// A message with up to ten buttons in three looks: confirmation (0), error (1) and information with an extra
// image (2). The pressed button's index ends it; there is no other way out.
#include <cstddef>
#include <cstdint>

#include "frameworklib/ui/qvfmodal.h"

class CBitmap;
class CDC;
class QVFpanel;
struct ErrorRecord;

class QVFmsgbox : public QVFmodal {
public:
    static constexpr int kConfirm = 0;
    static constexpr int kError = 1;
    static constexpr int kInfo = 2;
    static constexpr std::size_t kTextSize = 256;
    static constexpr int kMaxLines = 6;
    static constexpr int kMaxButtons = 10;
    static constexpr int kButtonBaseId = 10000;

    // buttons end at a null (at most ten are shown); icons is a parallel list or null.
    QVFmsgbox(int kind, const char* text, const char* subtitle, const char* const* buttons, const char* const* icons,
              int imageX, int imageY);
    ~QVFmsgbox() override;

    // Breaks text in place into lines at line feeds, "|" and, where a line would be wider than width in the
    // dc's font, at its last space; at most kMaxLines lines are kept (the rest is cut and logged). The count.
    static int WrapText(CDC& dc, wchar_t* text, int width, wchar_t* lines[kMaxLines]);

    wchar_t message[kTextSize] = {};
    wchar_t* lines[kMaxLines] = {};
    int lineCount = 0;
    int buttonCount = 0;
    int boxX = 0, boxY = 0, boxW = 0, boxH = 0;
    int cellWidth = 0, cellHeight = 0, rows = 0;

    bool OnCommand(int id, int param, bool async) override;

private:
    void placeBox(int kind);
};

// The extra image of information boxes: empty unless a caller loads one for a single ImageBox call.
CBitmap*& MessageBoxImage();

// The error dialog of a raised error: buttons from the record's flags, the flag value of the pressed one.
int ShowErrorDialog(QVFpanel& panel, const ErrorRecord& error);

// One button of an error box: the recovery bit it answers and its text.
struct RecoveryButton {
    std::int32_t bit;
    const char* text;
};
// The error box with the buttons whose bits the record's flags hold, in table order (lowest first, standing
// rightmost); "<OK>" answering 0 when none does. The pressed button's bit, 0 when the box closed otherwise.
int ShowRecoveryBox(QVFpanel& panel, const ErrorRecord& error, const RecoveryButton* buttons, std::size_t count);
