/*
 * Builds and runs the panel's message boxes. The constructor lays out the box, adds the buttons as
 * widgets and draws frame and text into the background before the window is shown. runBox then
 * blocks in RunModal until OnCommand turns the pressed widget's id into a button index, or returns
 * -1 when the box ends without an answer. The QVFpanel methods pick the look, and the recovery
 * functions translate the index back into the flag bit of the error record.
 */
#include "frameworklib/ui/qvfmsgbox.h"

#include <algorithm>
#include <memory>
#include <iterator>
#include <mutex>
#include <vector>

#include "frameworklib/core/app/error_registry.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/screen_size.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/widget_flags.h"

namespace {

constexpr std::uint32_t kButtonFlags = UI_SHADOW | UI_BUTTON | UI_CENTER | UI_FONT_MEDIUM;  // 0x20518
constexpr std::uint32_t kIconButtonFlags =
    UI_ICON_LEFT | UI_SHADOW | UI_BUTTON | UI_RIGHT | UI_FONT_MEDIUM;  // 0x1020558

// Screens up to 800 wide give the box the whole panel, up to 1024 a centred box, and wider ones
// may place it at the pointer; see placeBox.
constexpr int kWholePanelMax = 800;
constexpr int kCentredMax = 1024;
constexpr int kBoxWidth = 800;
constexpr int kBoxHeightMax = 480;
constexpr int kCellWidth = 80;
constexpr int kCellHeight = 60;
constexpr int kBlurRadius = 5;
constexpr int kFrameShadowRadius = 10;
constexpr int kFrameShadowShift = 20;
// The message area and the subtitle line, relative to the frame image.
constexpr int kTextX = 300, kTextY = 165, kTextW = 430, kTextH = 180;
constexpr int kSubtitleY = 305, kSubtitleRight = 725, kSubtitleBottom = 330;

// Both tables are indexed by kind, so their order must follow kConfirm, kError, kInfo.
constexpr SkinElement kGrounds[3] = {kSkinConfirmGround, kSkinErrorGround, kSkinInfoGround};
constexpr SkinElement kFrames[3] = {kSkinConfirmFrame, kSkinErrorFrame, kSkinInfoFrame};

int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

CBitmap* element(const SkinElement (&table)[3], int kind) {
    return kind >= 0 && kind < 3 ? Skin().elements[table[kind]] : nullptr;
}

// A null list counts as empty, which lets callers pass no icons at all.
int listLength(const char* const* list) {
    int n = 0;
    while (list && list[n]) ++n;
    return n;
}

}  // namespace

// Returned by reference so that a caller can assign it. The constructor draws it in a box of any
// kind and does not clear it, so the caller has to set it back to null.
CBitmap*& MessageBoxImage() {
    static CBitmap* image = nullptr;
    return image;
}

// The returned lines point into text, whose separators become terminators, so text must outlive
// them. If "one two" fits but "one two three" does not, the end of the text finds the line too
// wide, the second space becomes "|", and the scan steps back onto it and breaks there: two lines.
// A single word wider than width stays whole, and empty text gives one empty line.
int QVFmsgbox::WrapText(CDC& dc, wchar_t* text, int width, wchar_t* out[kMaxLines]) {
    int count = 1;
    out[0] = text;
    wchar_t* lineStart = text;
    wchar_t* lastSpace = nullptr;
    for (wchar_t* p = text;; ++p) {
        wchar_t c = *p;
        if (c == L'\n' || c == L'|') {
            *p = 0;
            // The last allowed line ends here. A separator with nothing after it loses no text, so
            // it is not logged.
            if (count == kMaxLines) {
                if (p[1])
                    EventLogger::Instance().Printf(uiSource(), "Message cut after %d lines, lost: %s", kMaxLines,
                                                   WideToUtf8(std::wstring(p + 1)).c_str());
                return count;
            }
            lineStart = out[count++] = p + 1;
            // The remembered space belongs to the finished line and must not be used to break the
            // next one.
            lastSpace = nullptr;
            continue;
        }
        if (c != L' ' && c != 0) continue;
        int wide = dc.GetTextExtent(lineStart, static_cast<int>(p - lineStart)).cx;
        if (wide > width && lastSpace) {
            // The earlier space ends the line; the scan goes on from there.
            *lastSpace = L'|';
            p = lastSpace - 1;
            lastSpace = nullptr;
            continue;
        }
        if (c == 0) return count;
        lastSpace = p;
    }
}

QVFmsgbox::QVFmsgbox(int kind, const char* text, const char* subtitle, const char* const* buttons,
                     const char* const* icons, int imageX, int imageY) {
    kindName_ = "Message box";
    CopyCut(message, kTextSize, Translate(text), "Message");
    // Without a window the buttons and drawing are skipped, and RunModal returns its closed result
    // on the first pass.
    if (!CreateOverPanel()) return;
    {
        std::lock_guard lock(drawMutex);
        CaptureBackdrop(element(kGrounds, kind), kBlurRadius, 0, 0, 0, 0);
        // Must come before the buttons, frame and text, which are all positioned from the box and
        // cell sizes set here.
        placeBox(kind);

        background.SetBkMode(TRANSPARENT);
        background.SetTextColor(RGB(0, 0, 0));
        // WrapText measures with the selected font, so the message font has to be set before
        // wrapping and kept until the lines are drawn.
        background.SelectFontByFlags(UI_FONT_BIG);
        buttonCount = listLength(buttons);
        if (buttonCount > kMaxButtons) {
            EventLogger::Instance().Printf(uiSource(), "Message box shows %d of its %d buttons", kMaxButtons,
                                           buttonCount);
            // The reduced count also bounds the ids that OnCommand accepts.
            buttonCount = kMaxButtons;
        }
        // The icon list is read only up to its end, also when it is shorter than the button list.
        int iconCount = listLength(icons);
        for (int i = 0; i < buttonCount; ++i) {
            // Buttons run from right to left. With an 800 wide box and 80 wide cells, button 0
            // starts at 620 and is 120 wide, button 1 starts at 480, leaving a gap of 20.
            int left = boxX + static_cast<int>(boxW - 2.25 * cellWidth) - i * static_cast<int>(1.75 * cellWidth);
            AddPixelWidget(left, boxY + boxH - 2 * cellHeight, static_cast<int>(1.5 * cellWidth), cellHeight,
                           buttons[i], i < iconCount ? icons[i] : nullptr, kButtonBaseId + i,
                           icons ? kIconButtonFlags : kButtonFlags, true);
        }

        CBitmap* frame = element(kFrames, kind);
        // A missing or invalid frame counts as 0 by 0, so the text offsets then start from the
        // centre of the area above the two bottom rows.
        int fw = frame && frame->IsValid() ? frame->Width() : 0, fh = frame && frame->IsValid() ? frame->Height() : 0;
        int fx = boxX + (boxW - fw) / 2, fy = boxY + ((rows - 2) * cellHeight - fh) / 2;
        background.DrawBitmapShadow(fx - kFrameShadowShift, fy - kFrameShadowShift, frame, kFrameShadowRadius, -1, 0);
        background.DrawBitmap(fx, fy, frame, 255);

        lineCount = WrapText(background, message, kTextW, lines);
        int x = fx + kTextX, y = fy + kTextY;
        constexpr UINT kLine = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
        if (lineCount == 1) {
            background.DrawText(lines[0], x, y - 10, kTextW, kTextH, DT_CENTER | kLine);
        } else {
            // Each line gets a fifth of the text height, 36 pixels, so lines start at 0, 36, 72
            // and so on below y.
            for (int k = 0; k < lineCount; ++k)
                background.DrawText(lines[k], x, y + k * kTextH / 5, kTextW, kTextH / 5, DT_LEFT | kLine);
        }
        if (subtitle && *subtitle) {
            wchar_t line[kTextSize];
            CopyCut(line, kTextSize, Translate(subtitle), "Message subtitle");
            background.SelectFontByFlags(UI_FONT_MEDIUM);
            background.DrawText(line, fx + kTextX, fy + kSubtitleY, kSubtitleRight - kTextX,
                                kSubtitleBottom - kSubtitleY, DT_RIGHT | kLine);
        }
        // The position is in window coordinates, not relative to the box.
        if (CBitmap* image = MessageBoxImage()) background.DrawBitmap(imageX, imageY, image, 255);
        RestoreBackground(0, 0, 0, 0);
    }
    RenderVisibleWidgets();
    ShowReady();
}

QVFmsgbox::~QVFmsgbox() {
    // Stopped here, while the members of this class still exist.
    StopCommandThread();
    if (panel_ && IsWindow(panel_->m_hWnd)) panel_->Invalidate();
}

void QVFmsgbox::placeBox(int kind) {
    int screenW = GetScreenWidth(), screenH = GetScreenHeight();
    if (screenW <= kWholePanelMax) {
        boxX = boxY = 0;
        boxW = panel_->logicalWidth;
        boxH = panel_->logicalHeight;
        cellWidth = panel_->cellWidth;
        cellHeight = panel_->cellHeight;
        rows = panel_->rows;
        return;
    }
    // The screen's middle is the default; on screens wider than 1024 the information box follows
    // the pointer too, as only kError is excluded.
    POINT centre{screenW / 2, screenH / 2};
    // A confirmation opens where the operator touched; an error always in the middle.
    if (screenW > kCentredMax && kind != kError) {
        GetCursorPos(&centre);
        ::ScreenToClient(panel_->m_hWnd, &centre);
    }
    boxW = kBoxWidth;
    boxH = std::min<int>(panel_->logicalHeight, kBoxHeightMax);
    // Keeps the box on the screen: at width 1280 a touch at x = 1200 asks for 800 and gets 480.
    // The inner max keeps the upper bound from falling below 0, which std::clamp requires.
    boxX = std::clamp<int>(centre.x - boxW / 2, 0, std::max(screenW - boxW, 0));
    boxY = std::clamp<int>(centre.y - boxH / 2, 0, std::max(screenH - boxH, 0));
    cellWidth = kCellWidth;
    cellHeight = kCellHeight;
    rows = boxH / kCellHeight;
}

bool QVFmsgbox::OnCommand(int id, int, bool async) {
    // Ids map straight to indexes, so 10002 answers 2. Other ids and asynchronous calls are
    // ignored but still reported as handled.
    if (async || id < kButtonBaseId || id >= kButtonBaseId + buttonCount) return true;
    ShowWindow(SW_HIDE);
    EndModal(id - kButtonBaseId);
    return true;
}

namespace {

int runBox(QVFpanel& panel, int kind, const char* text, const char* subtitle, const char* const* buttons,
           const char* const* icons, int imageX, int imageY) {
    // Without a button the box could never be closed.
    if (listLength(buttons) == 0) {
        EventLogger::Instance().Printf(uiSource(), "Message box without buttons not shown: %s", text ? text : "");
        return -1;
    }
    if (QVFmodal::PanelClosing()) return -1;
    int result = -1;
    {
        auto box = std::make_unique<QVFmsgbox>(kind, text, subtitle, buttons, icons, imageX, imageY);
        result = box->RunModal(-1);
    }
    // The block above has already destroyed the box, so the panel is redrawn after its end.
    panel.Invalidate();
    return result;
}

}  // namespace

int QVFpanel::MessageBox(const char* text, const char* const* buttons, const char* const* icons) {
    return runBox(*this, QVFmsgbox::kConfirm, text, nullptr, buttons, icons, 0, 0);
}

int QVFpanel::ErrorBox(const char* text, const char* subtitle, const char* const* buttons, const char* const* icons) {
    DockLogWindow();
    return runBox(*this, QVFmsgbox::kError, text, subtitle, buttons, icons, 0, 0);
}

int QVFpanel::ImageBox(const char* text, const char* const* buttons, const char* const* icons, int imageX, int imageY) {
    return runBox(*this, QVFmsgbox::kInfo, text, nullptr, buttons, icons, imageX, imageY);
}

// texts and values grow in step, so the pressed index finds its bit: flags 0x9 give Retry and
// Ignore, and index 1 returns 0x8. The pointers in texts stay valid because ErrorBox blocks until
// the box has ended.
int ShowRecoveryBox(QVFpanel& panel, const ErrorRecord& error, const RecoveryButton* buttons, std::size_t count) {
    std::vector<const char*> texts;
    std::vector<std::int32_t> values;
    for (std::size_t i = 0; i < count; ++i) {
        if (!(error.flags & buttons[i].bit)) continue;
        texts.push_back(buttons[i].text);
        values.push_back(buttons[i].bit);
    }
    // An error without action buttons still needs a way out; its answer is "no action".
    if (values.empty()) {
        texts.push_back("<OK>");
        values.push_back(0);
    }
    // The terminator goes into texts only, so values.size() remains the number of real buttons.
    texts.push_back(nullptr);
    const int index = panel.ErrorBox(error.message.c_str(), error.shortCode.c_str(), texts.data(), nullptr);
    // A box closed without an answer gives -1, which becomes 0, the same value as "<OK>".
    return index >= 0 && index < static_cast<int>(values.size()) ? values[index] : 0;
}

// 0x2 and 0x80 share the text "<Restart>" and differ only in the returned bit. 0x40 has no button,
// so a record with that flag alone shows "<OK>".
int ShowErrorDialog(QVFpanel& panel, const ErrorRecord& error) {
    // Lowest bit first: the first button stands rightmost.
    static constexpr RecoveryButton kButtons[] = {{0x1, "<Retry>"},    {0x2, "<Restart>"},      {0x4, "<Power off>"},
                                                  {0x8, "<Ignore>"},   {0x10, "<Maintenance>"}, {0x20, "<Continue>"},
                                                  {0x80, "<Restart>"}, {0x100, "<Reset>"},      {0x200, "<Reinit>"}};
    return ShowRecoveryBox(panel, error, kButtons, std::size(kButtons));
}
