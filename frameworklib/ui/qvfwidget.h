#pragma once
// One control of the touch panel: a label, a button, an input field bound to a parameter, a scroll
// bar or an LED indicator. Pages drive it through the setters, which redraw what changed.
#include <cstdint>
#include <utility>
#include <vector>

#include "frameworklib/core/control/image_var.h"
#include "frameworklib/ui/widget_flags.h"

class QVFwnd;
class QVFparm;
class CBitmap;
class CFont;
class CDC;

class QVFwidget {
public:
    static constexpr int kValueTextMax = 79;
    static constexpr int kRawTextMax = 159;
    static constexpr int kPrintfMax = 1023;
    static constexpr int kTabStopsMax = 16;

    QVFwidget() = default;
    virtual ~QVFwidget() = default;

    char name[64] = {};
    std::uint8_t listed = 0;
    std::uint8_t visible = 0;
    ImageVar<std::uint8_t> pressed = 0;  // the machine's loop may read it (a keypad's added input)
    std::uint8_t blinkOff = 0;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::int32_t value = 0;
    std::int32_t visibleCount = 0;
    std::int32_t pageStep = 0;
    std::int32_t totalCount = 0;
    const void* row = nullptr;
    QVFwidget* child = nullptr;
    QVFwnd* owner = nullptr;
    QVFparm* parm = nullptr;
    std::uint32_t kind = 0;
    std::int32_t enabled = 1;
    std::int32_t highlight = 0;
    std::int32_t on = 0;
    std::int32_t level = 0;
    std::int32_t hasLed = 0;
    CBitmap* stateImages[5] = {};
    std::uint8_t backSet = 0;
    std::uint8_t backR = 0, backG = 0, backB = 0, backA = 0;
    std::uint8_t textSet = 0;
    std::uint8_t textR = 0, textG = 0, textB = 0;
    std::int32_t marginX = 0, marginY = 0;
    std::uint32_t tabStops[kTabStopsMax + 1] = {};
    CBitmap* icon = nullptr;
    CFont* font = nullptr;
    char iconSpec[120] = {};
    char valueText[80] = {};
    wchar_t caption[80] = {};
    wchar_t text[80] = {};
    char rawText[160] = {};
    std::uint8_t dragEdges = 0;
    std::int32_t dragX = 0, dragY = 0;
    std::int32_t dragLeft = 0, dragTop = 0, dragRight = 0, dragBottom = 0;
    std::int32_t thumbPos = 0;
    std::int32_t thumbLen = 0;
    std::int32_t scrollAction = 0;
    std::int32_t dragStart = 0;
    std::int32_t dragThumb = 0;
    std::vector<std::pair<void*, std::int32_t>> links;
    // Made by its owner window one by one (popups), not a slot of the panel; the window deletes it.
    bool ownedByWindow = false;

    // A text as the last drawing left it: its lines' box in pixels of the owner's screen, the place it may cover
    // (the widget and the text's own slot beside it), and whether it was wider than its place even at the
    // smallest size. Written under the owner's drawing mutex; the page gallery's check reads them.
    struct DrawnTextBox {
        int left = 0, top = 0, right = 0, bottom = 0;
        int areaLeft = 0, areaTop = 0, areaRight = 0, areaBottom = 0;
        bool cut = false;
    };
    std::vector<DrawnTextBox> drawnTexts;
    // The icon's box as the last drawing left it; empty when none was drawn.
    struct DrawnBox {
        int left = 0, top = 0, right = 0, bottom = 0;
    };
    DrawnBox drawnIcon;

    // Fills the record from a control row (position and size in grid units); does not draw.
    void Create(QVFwnd* owner, double x, double y, double w, double h, const char* text, const char* imageSpec,
                std::uint32_t id, const char* name, std::uint32_t flags, QVFparm* parm);

    void SetEnabled(bool value);
    void SetVisible(bool value);
    void SetOn(int value);
    void SetState(int state, std::uint32_t colourBits, bool blink);
    void SetIcon(const char* spec, bool blink);
    void SetFlags(std::uint32_t value, std::uint32_t mask);
    void SetBackColor(int r, int g, int b, int alpha);
    void SetTextColor(int r, int g, int b);
    void SetMargins(int mx, int my);
    // Column words ended by 0: bits 16-31 width (0: the rest), bits 0-7 format (1 centre, 2 right).
    void SetTabStops(const std::uint32_t* words);
    int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SetText(const char* text, bool always);
    void RefreshParmText();
    void LoadStateImages(const char* baseName);

    // Touch handlers, called by the owner window on the UI thread.
    void OnMouseDown(std::uint32_t keyFlags, int px, int py);
    void OnMouseMove(std::uint32_t keyFlags, int px, int py);
    void OnMouseUp(std::uint32_t keyFlags, int px, int py);
    // The click: from the press and from the repeat and hold timers.
    void Activate();
    // Layout editor: the edges of the widget under a point (8 left, 4 right, 2 top, 1 bottom, 15 inside
    // away from the edges, 0 outside).
    int EditorHitTest(int px, int py) const;
    // Draws the widget into its owner's work buffer and flushes its rectangle.
    void Render();
    // The widget's text at (px, py); state below 0 draws white (for shadows).
    void DrawText(CDC* dc, int px, int py, int state);

private:
    void sendCommand();
    void broadcastState(std::uint8_t state);
    void scrollGeometry(int px, int py, int& thickness, int& length, int& offset) const;
    void translate();
    void setBlink(bool blink);
    bool drawable() const { return id != 0 && listed; }
    void renderInput(int state);
    void renderScrollbar(int state);
    void renderLed(int state);
    void renderLabelButton(int state);
    // Draws a text whole in its slot (its alignment rectangle) and records it for the widget.
    void drawFitted(CDC* dc, const wchar_t* text, int left, int top, int right, int bottom, unsigned int format,
                    bool twoLines);
    bool recordTexts_ = false;
};
