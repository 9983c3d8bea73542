/*
 * Edits one parameter in a modal window, from the on-screen keys or a real keyboard. The
 * constructor sizes the box, draws the ground, adds the keys as widgets and only then begins the
 * parameter's edit. A typed character goes through onChar into the entry buffer, from there into
 * the parameter, whose answer sets valid, and drawEntry shows the text the parameter now gives.
 * Enter commits and Esc cancels; editOpen_ tells the destructor whether an edit is still to be
 * cancelled. QVFpanel::EditText at the end runs the whole cycle and reports whether a value was
 * committed.
 */
#include "frameworklib/ui/qvfkeyboard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/screen_size.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/skin_image.h"
#include "frameworklib/ui/widget_flags.h"

namespace {

constexpr std::uint32_t kKeyFlags = UI_BUTTON | UI_CENTER | UI_FONT_BIG;                 // 0x520
constexpr std::uint32_t kShiftFlags = UI_BUTTON | UI_BOTTOMLEFT | UI_FONT_SMALL;         // 0x410
constexpr std::uint32_t kCapsFlags = kShiftFlags | 0x1;                                  // 0x411
constexpr std::uint32_t kPromptFlags = UI_LABEL | UI_SHADOW | UI_CENTER | UI_FONT_HUGE;  // 0x20128

constexpr const char* kBackspaceImage = "QVF/Keyboard_bks";
constexpr const char* kEnterImage = "QVF/Keyboard_enter";
constexpr const char* kFloatingGround = "QVF/Floating_ground";
constexpr const char* kClearIcon = "QVF/Icon_CloseWnd[40,40]";
// The characters whose keys the parameter may refuse; the apostrophe and the space are always typed.
constexpr const char* kTestedCharacters =
    "+-.()*!#<[]=%?@>:_\\/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Up to this width the box fills the panel and takes over its cell grid; on wider screens a box
// with cells of its own floats in the middle.
constexpr int kSmallScreenMax = 1024;
constexpr int kLargeCellWidth = 100;
constexpr int kLargeCellHeight = 60;
constexpr int kNumericBoxWidth = 550;
constexpr int kTextBoxWidth = 1024;
constexpr int kBoxHeight = 550;
constexpr int kBlurRadius = 10;
constexpr int kShadowRadius = 5;
constexpr int kShadowOpacity = 128;
// The rows of the text keyboard add up to 14 units: 1.5 + 11 + 1.5 for rows 3 and 5, 14 single
// keys for row 4, 2 + 10 + 2 for row 6.
constexpr int kKeyUnits = 14;
constexpr int kLargeKeyMargin = 60;
constexpr int kClearIconSize = 40;
constexpr wchar_t kBullet = L'\u2022';  // the password bullet (0x95 of the panel's old character set)

// Rows 4 to 6 of the keyboard: the normal layer and, at the same places, the shifted one.
constexpr const char* kRow4 = "()qwertyuiop+*";
// A shifted row needs the length of its normal row, because buildKeyboard reads both with the same
// index.
constexpr const char* kRow4Shifted = "[]QWERTYUIOP=%";
constexpr const char* kRow5 = "!asdfghjkl#";
constexpr const char* kRow5Shifted = "?ASDFGHJKL@";
constexpr const char* kRow6 = "'zxcvbnm.-";
constexpr const char* kRow6Shifted = "'ZXCVBNM:_";

int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

int parmsSource() {
    static const int source = EventLogger::Instance().RegisterSource("Parms");
    return source;
}

// The cast keeps a character above 127 from giving an id below the base. 'A' (65) becomes 10074,
// and pressKey subtracts the base again.
int charId(char c) { return QVFkeyboard::kCharBaseId + static_cast<unsigned char>(c); }

// Counts the bytes that do not continue a UTF-8 sequence, so a two-byte character counts once and
// gives one password bullet.
std::size_t utf8Length(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

// A negative length gives 0, which lets nothing be typed. A length of 250 is cut to 99 and logged,
// because the last byte of entry is kept for the terminator.
int QVFkeyboard::EntryLimit(std::int32_t inputLength) {
    if (inputLength < 0) return 0;
    if (inputLength > kEntrySize - 1) {
        EventLogger::Instance().Printf(uiSource(), "Keyboard entry cut to %d characters (the parameter allows %d)",
                                       kEntrySize - 1, inputLength);
        return kEntrySize - 1;
    }
    return inputLength;
}

QVFkeyboard::QVFkeyboard(const char* promptIn, QVFparm* parmIn, int passwordIn)
    : parm(parmIn), prompt(promptIn ? promptIn : ""), password(passwordIn) {
    kindName_ = "Keyboard";
    // Without a parameter or a panel no window is made and editOpen_ stays false, so the
    // destructor leaves the parameter alone.
    if (!parm || !panel_) return;
    limit_ = EntryLimit(parm->InputLength());
    // Before its controls are declared: pages it embeds stack on this window, not on the one it had.
    if (QVFpage* page = keypadPage()) {
        // Kept so that the destructor can give the page back to the window it belonged to.
        previousOwner_ = page->owner;
        page->owner = this;
    }
    // The old text is read here, before the edit begins; pressKey adds the new one after the
    // commit.
    if (parm->Name()[0] && !password)
        logPrefix = std::string(parm->Name()) + " changed from " + parm->TextCopy() + " to";
    // The box comes first, since the ground, the prompt and the keys are placed from its
    // coordinates and cell size.
    sizeBox();
    // When the window cannot be made the edit is not begun either; the destructor still puts the
    // page's owner back.
    if (!CreateOverPanel()) return;
    drawGround();
    AddPixelWidget(boxX, boxY + gridY, boxW, cellHeight, prompt, nullptr, kPromptId, kPromptFlags, true);
    if (numeric())
        buildKeypad();
    else
        buildKeyboard();

    if (QVFpage* page = keypadPage()) {
        // On a wide screen sizeBox has declared the page's controls once already, so the count
        // starts from zero again for this pass.
        pageCount = 0;
        page->DeclareControls(page);
        page->BuildControlTable();
        if (GetScreenWidth() <= kSmallScreenMax) page->DrawBackground(this);
        AddTableWidgets(page->table, page->selectId, true);
        page->OnShow();
        page->Update(false);
        SetTimer(kTimerKeypad, kKeypadPeriodMs);
    }
    disableRefusedKeys();
    // The entry starts with the parameter's own text, cut to the limit, and the cursor stands
    // behind it. Typing adds and Backspace removes at that end; there is no moving inside the
    // text. The length is at most 99 and fits the 8-bit cursor.
    const char* start = parm->BeginEdit();
    editOpen_ = true;
    std::snprintf(entry, sizeof entry, "%.*s", limit_, start ? start : "");
    cursor = lengthMark = static_cast<std::uint8_t>(std::strlen(entry));
    RenderVisibleWidgets();
    drawEntry();
    ShowReady();
}

QVFkeyboard::~QVFkeyboard() {
    // The command thread can be running a command of the keypad page, so it is stopped before the
    // edit is cancelled and the page changes its owner.
    StopCommandThread();
    // Ended by the panel's closing: the parameter must not stay frozen in its edit.
    if (editOpen_) parm->CancelEdit();
    // The page must not keep a window that is gone: it would reach freed memory through it.
    if (QVFpage* page = keypadPage(); page && page->owner == this) page->owner = previousOwner_;
    // The panel is repainted where the keyboard covered it, provided its window still exists.
    if (panel_ && IsWindow(panel_->m_hWnd)) panel_->Invalidate();
}

// Decides between keypad and keyboard, and with it the width and alignment of the field, the rule
// for signs and whether there is a clear icon.
bool QVFkeyboard::numeric() const { return parm && parm->IsNumericInput(); }

// Null when there is no parameter or it has no page. The const is cast away because the keyboard
// changes the page's owner and has it declare and update its controls.
QVFpage* QVFkeyboard::keypadPage() const {
    if (!parm || !parm->KeypadPage()) return nullptr;
    return const_cast<QVFpage*>(static_cast<const QVFpage*>(parm->KeypadPage()));
}

void QVFkeyboard::sizeBox() {
    gridX = panel_->marginX;
    gridY = panel_->marginY;
    int screenW = GetScreenWidth(), screenH = GetScreenHeight();
    if (screenW <= kSmallScreenMax) {
        boxX = boxY = 0;
        boxW = panel_->logicalWidth;
        boxH = panel_->logicalHeight;
        cellWidth = panel_->cellWidth;
        cellHeight = panel_->cellHeight;
        columns = panel_->columns;
        rows = panel_->rows;
        return;
    }
    cellWidth = cellW = kLargeCellWidth;
    cellHeight = cellH = kLargeCellHeight;
    int w = numeric() ? kNumericBoxWidth : kTextBoxWidth, h = kBoxHeight;
    // A page can widen the box. One that is 8 cells wide needs 800 pixels, more than the keypad's
    // 550, so w becomes 820, and on a 1920 pixel screen the box starts at 550. Its controls are
    // declared here because the extents are needed before the window exists.
    if (QVFpage* page = keypadPage()) {
        pageCount = 0;
        page->DeclareControls(page);
        w = std::max(w, static_cast<int>(cellWidth * page->extentX)) + 20;
        h = std::max(h, static_cast<int>(cellHeight * page->extentY));
    }
    boxW = static_cast<std::int16_t>(w);
    boxH = static_cast<std::int16_t>(h);
    boxX = static_cast<std::int16_t>((screenW - w) / 2);
    boxY = static_cast<std::int16_t>((screenH - h) / 2);
    // Whole cells only: the 1024 pixel text box has 10 columns of 100, and its 550 pixel height
    // gives 9 rows of 60.
    columns = static_cast<std::int16_t>(w / cellWidth);
    rows = static_cast<std::int16_t>(h / cellHeight);
}

void QVFkeyboard::drawGround() {
    // The bitmaps are drawn under the same lock that drawEntry takes.
    std::lock_guard lock(drawMutex);
    if (GetScreenWidth() > kSmallScreenMax) {
        CaptureBackdrop(nullptr, kBlurRadius, boxX, boxY, boxW, boxH);
        background.DrawRectShadow(boxX, boxY, boxW, boxH, kShadowRadius, 1, kShadowOpacity);
        background.DrawFramed(boxX, boxY, boxW, boxH, LoadSkinBitmap(kFloatingGround, true), 255);
    } else {
        CaptureBackdrop(nullptr, 0, 0, 0, 0, 0);
        background.DrawBitmapScaled(boxX, boxY, boxW, boxH, Skin().elements[kSkinKeyboardGround], 255, false);
    }
    RestoreBackground(0, 0, 0, 0);
}

void QVFkeyboard::buildKeypad() {
    // Four columns centred in the box. Key row 0 lies three cells below the margin, which leaves
    // the prompt on the first cell row and the entry field on the second.
    int left = boxX + (boxW - 4 * cellWidth) / 2;
    auto key = [&](int column, int row, int wide, int high, const char* text, const char* image, int id) {
        AddPixelWidget(left + column * cellWidth, boxY + gridY + (row + 3) * cellHeight, wide * cellWidth,
                       high * cellHeight, text, image, id, kKeyFlags, true);
    };
    key(0, 0, 1, 1, "Esc", nullptr, kEscId);
    key(1, 0, 1, 1, "Def", nullptr, kDefId);
    key(2, 0, 1, 1, "AC", nullptr, kClearId);
    key(3, 0, 1, 1, "", kBackspaceImage, kBackspaceId);
    // The last string has three characters because Enter takes the fourth column there, two cells
    // high, down to the row of "0" and ".".
    static constexpr const char* kDigits[3] = {"123-", "456+", "789"};
    for (int row = 0; row < 3; ++row)
        for (int column = 0; kDigits[row][column]; ++column) {
            char text[2] = {kDigits[row][column], 0};
            key(column, row + 1, 1, 1, text, nullptr, charId(text[0]));
        }
    key(3, 3, 1, 2, "", kEnterImage, kEnterId);
    key(0, 4, 2, 1, "0", nullptr, charId('0'));
    key(2, 4, 1, 1, ".", nullptr, charId('.'));
}

void QVFkeyboard::buildKeyboard() {
    // The 1024 pixel box gives a unit of (1024 - 60) / 14 = 68 pixels and wide keys of 102. The
    // rows are then 952 pixels wide and start 36 pixels inside the box, so the rounding loss is
    // shared by both sides.
    int unit = GetScreenWidth() > kSmallScreenMax ? (boxW - kLargeKeyMargin) / kKeyUnits : boxW / kKeyUnits;
    int wide = static_cast<int>(1.5 * unit);
    int x0 = boxX + (boxW - kKeyUnits * unit) / 2;
    keyUnit = unit;
    keyLeft = x0;
    int x = x0, y = 0;
    auto rowAt = [&](int row) {
        x = x0;
        y = boxY + row * cellHeight;
    };
    // Places a key at the current position and moves x past it, so the order of the calls is the
    // order on the screen.
    auto key = [&](int w, const char* text, const char* image, int id, std::uint32_t flags) {
        AddPixelWidget(x, y, w, cellHeight, text, image, id, flags, true);
        x += w;
    };
    // A character key of the normal layer, with its shifted twin at the same place when it has one.
    auto chars = [&](const char* normal, const char* shifted) {
        for (int i = 0; normal[i]; ++i) {
            char text[2] = {normal[i], 0};
            QVFwidget* plain =
                AddPixelWidget(x, y, unit, cellHeight, text, nullptr, charId(normal[i]), kKeyFlags, true);
            // A character that is the same in both layers, such as the apostrophe, keeps its
            // single key and gets no pair, so updateLayers leaves it visible. The digits have no
            // shifted row and stay as well.
            if (shifted && shifted[i] != normal[i]) {
                char upper[2] = {shifted[i], 0};
                // The twin starts hidden, which matches the initial state with neither Shift nor
                // Caps on.
                QVFwidget* twin =
                    AddPixelWidget(x, y, unit, cellHeight, upper, nullptr, charId(shifted[i]), kKeyFlags, false);
                layerPairs_.emplace_back(plain, twin);
            }
            x += unit;
        }
    };
    rowAt(3);
    key(wide, "Esc", nullptr, kEscId, kKeyFlags);
    chars("1234567890/", nullptr);
    key(wide, "", kBackspaceImage, kBackspaceId, kKeyFlags);
    rowAt(4);
    chars(kRow4, kRow4Shifted);
    rowAt(5);
    key(wide, "Caps", nullptr, kCapsId, kCapsFlags);
    chars(kRow5, kRow5Shifted);
    key(wide, "", kEnterImage, kEnterId, kKeyFlags);
    rowAt(6);
    key(2 * unit, "Shift", nullptr, kLeftShiftId, kShiftFlags);
    chars(kRow6, kRow6Shifted);
    key(2 * unit, "Shift", nullptr, kRightShiftId, kShiftFlags);
    rowAt(7);
    // The space bar is 7 units wide, with 3.5 units free on either side.
    x = x0 + static_cast<int>(3.5 * unit);
    key(7 * unit, "", nullptr, charId(' '), kShiftFlags);
}

// Finds the keys by id in both layers, so 'a' and 'A' are tested and disabled separately. This
// only changes the keys: onChar asks the parameter again, because a real keyboard does not pass
// through them.
void QVFkeyboard::disableRefusedKeys() {
    for (const char* c = kTestedCharacters; *c; ++c) {
        if (!parm->IsCharRejected(*c)) continue;
        // Characters without a key ("<", ">", "\") are skipped: there is nothing to disable.
        for (int i = 0; i < widgetCount; ++i)
            if (widgets[i]->id == static_cast<std::uint32_t>(charId(*c))) widgets[i]->SetEnabled(false);
    }
}

// The one place that computes the field. drawEntry paints by it and OnTouchDown tests the clear
// icon by it, so the two stay in step. With 10 columns of 100 in the 1024 pixel box, the field is
// 800 wide and starts 112 pixels from the left edge.
void QVFkeyboard::entryField(int& x, int& y, int& w, int& h) const {
    w = numeric() ? 4 * cellWidth : (columns - 2) * cellWidth;
    x = boxX + (boxW - w) / 2;
    y = boxY + gridY + cellHeight;
    h = cellHeight;
}

// Redraws the field from the parameter and not from entry, so callers pass their change to the
// parameter first. It also brings the Enter key and the keypad page up to date.
void QVFkeyboard::drawEntry() {
    {
        std::lock_guard lock(drawMutex);
        int x = 0, y = 0, a = 0, h = 0;
        entryField(x, y, a, h);
        // Ten pixels more on each side are restored, so that nothing drawn around the field piles
        // up over repeated redraws.
        RestoreBackground(x - 10, y - 10, a + 20, h + 20);
        work.DrawSkinElement(x, y, a, h, kSkinInputField1, 1);
        std::string text = parm->TextCopy(true);
        shownText = password ? std::wstring(utf8Length(text), kBullet) : Utf8ToWide(text);
        work.SetBkMode(TRANSPARENT);
        work.SetTextColor(RGB(0, 0, 0));
        // The largest panel font the text fits in, down to the tiny one.
        static constexpr std::uint32_t kFonts[] = {UI_FONT_HUGE, UI_FONT_BIG, UI_FONT_MEDIUM, UI_FONT_SMALL,
                                                   UI_FONT_TINY};
        // Stops at the first font whose text is no wider than the field; when none fits, the tiny
        // one stays selected.
        for (std::uint32_t font : kFonts) {
            work.SelectFontByFlags(font);
            if (work.TextExtentW(shownText.c_str(), static_cast<int>(shownText.size())).cx <= a) break;
        }
        constexpr UINT kLine = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
        if (numeric()) {
            work.DrawText(shownText.c_str(), x + 10, y + 3, a - 30, h - 9, DT_RIGHT | kLine);
            // Limits are drawn only when they differ; a parameter with equal ones shows no range.
            // The small font is selected after the value has been drawn in its own.
            if (parm->Min() != parm->Max()) {
                work.SelectFontByFlags(UI_FONT_SMALL);
                std::wstring most = Utf8ToWide("Max: " + parm->DisplayTextOf(parm->Max()));
                std::wstring least = Utf8ToWide("Min: " + parm->DisplayTextOf(parm->Min()));
                work.DrawText(most.c_str(), x + 10, y + 3, 90, 18, DT_LEFT | kLine);
                work.DrawText(least.c_str(), x + 10, y + h - 23, 90, 20, DT_LEFT | kLine);
            }
        } else {
            work.DrawText(shownText.c_str(), x + 10, y + 3, a - 70, h - 9, DT_LEFT | kLine);
            // The icon appears once there is something to clear. Its place, from 50 to 10 pixels
            // before the right edge, is the area OnTouchDown tests.
            if (cursor > 0)
                work.DrawBitmap(x + a - 50, y + (h - kClearIconSize) / 2, LoadSkinBitmap(kClearIcon, true), 255);
        }
        Flush(0, 0, 0, 0);
    }
    // valid starts at 2, so Enter is enabled for a text that has not been touched; after that it
    // follows the answer of SetText.
    FindWidget(kEnterId)->SetEnabled(valid != 0);
    if (QVFpage* page = keypadPage()) page->Update(false);
}

// Writes into the parameter only. entry and cursor keep what was typed, and the next key works on
// that text again.
void QVFkeyboard::SetValue(int value) {
    parm->SetValue(value, true);
    drawEntry();
}

void QVFkeyboard::clearEntry() {
    entry[0] = 0;
    cursor = lengthMark = 0;
    // The parameter decides whether an empty text is valid; if it refuses, Enter is disabled until
    // something acceptable is typed.
    valid = parm->SetText(entry, true) ? 1 : 0;
    drawEntry();
}

// Screen keys and WM_CHAR both end here, so the rules for typing are kept in one place. Codes 8,
// 13 and 27 are Backspace, Enter and Esc of a real keyboard.
void QVFkeyboard::onChar(unsigned code) {
    switch (code) {
        case 8:
            // On an empty entry the cursor stays at 0 and the empty text is simply set again.
            if (cursor > 0) --cursor;
            entry[cursor] = 0;
            valid = parm->SetText(entry, true) ? 1 : 0;
            drawEntry();
            return;
        case 13: pressKey(kEnterId); return;
        case 27: pressKey(kEscId); return;
        default: break;
    }
    // Only the printable characters of the narrow set are typed; a code beyond it would not fit the entry.
    if (code < 32 || code > 126) return;
    char c = static_cast<char>(code);
    // The cursor is below limit_ here and limit_ is at most 99, so the terminator written after
    // the new character lands on index 99 at the latest.
    if (parm->IsCharRejected(c) || cursor >= limit_) return;
    // In a number a sign is taken only as the first character: "-5" can be typed, while the minus
    // after "5" is ignored.
    if ((c == '+' || c == '-') && numeric() && cursor != 0) return;
    entry[cursor++] = c;
    entry[cursor] = 0;
    // The greatest length reached since the start or the last clear; Backspace does not lower it.
    lengthMark = std::max(lengthMark, cursor);
    valid = parm->SetText(entry, true) ? 1 : 0;
    drawEntry();
}

void QVFkeyboard::pressKey(int id) {
    switch (id) {
        case kEnterId:
            // An invalid text is never committed; the key is disabled meanwhile.
            if (!valid) return;
            // Commit first, then drop editOpen_, or the destructor would cancel an edit that is
            // already finished. The log line comes after the commit and so reads the new text.
            parm->CommitEdit();
            editOpen_ = false;
            // A password never goes to the log, neither the old one nor the new one.
            if (parm->Name()[0] && password)
                EventLogger::Instance().Printf(parmsSource(), "%s changed", parm->Name());
            else if (parm->Name()[0])
                EventLogger::Instance().Printf(parmsSource(), "%s %s", logPrefix.c_str(), parm->TextCopy().c_str());
            ShowWindow(SW_HIDE);
            EndModal(1);
            return;
        case kEscId:
            parm->CancelEdit();
            editOpen_ = false;
            EndModal(0);
            return;
        case kDefId:
            // The typed text stays: the next character is appended to it and the whole is read again.
            valid = 1;
            parm->ResetToDefault();
            drawEntry();
            return;
        case kBackspaceId: onChar(8); return;
        case kClearId: clearEntry(); return;
        case kCapsId:
            capsLock = !capsLock;
            updateLayers();
            return;
        case kLeftShiftId:
        case kRightShiftId:
            shift = !shift;
            updateLayers();
            return;
        default:
            if (id >= kCharBaseId && id <= kCharBaseId + 255) {
                // Remembers that Shift has been used for a character, so that OnTouchUp releases
                // it.
                if (shift) typedWithShift = 1;
                onChar(static_cast<unsigned>(id - kCharBaseId));
            }
            return;
    }
}

bool QVFkeyboard::OnCommand(int id, int, bool async) {
    QVFpage* page = keypadPage();
    if (async) {
        // A keypad page's long command, back on this window's command thread.
        if (page) page->OnCommand(id, true);
        return true;
    }
    // The page gets the command first, with the keyboard's own ids among them. Ids that pressKey
    // does not know fall through its default case.
    if (page) page->OnCommand(id, false);
    // After Enter or Esc the edit is closed, and a key that still arrives must not commit or
    // cancel a second time.
    if (editOpen_) pressKey(id);
    return true;
}

void QVFkeyboard::updateLayers() {
    pageReady = false;
    // Both flags are 0 or 1, and equal ones give the normal layer, so Shift while Caps is on types
    // lower case. The symbols change with the letters: Caps alone turns "(" into "[".
    bool normal = shift == capsLock;
    // Hidden first, so that no key shown at the same place is drawn over.
    for (auto [plain, twin] : layerPairs_) (normal ? twin : plain)->SetVisible(false);
    for (auto [plain, twin] : layerPairs_) (normal ? plain : twin)->SetVisible(true);
    FindWidget(kCapsId)->SetOn(capsLock);
    FindWidget(kLeftShiftId)->SetOn(shift);
    FindWidget(kRightShiftId)->SetOn(shift);
    RenderVisibleWidgets();
    drawEntry();
    pageReady = true;
    Flush(0, 0, 0, 0);
}

void QVFkeyboard::OnTouchDown(int, int x, int y) {
    if (numeric() || !editOpen_) return;
    int fx = 0, fy = 0, a = 0, h = 0;
    entryField(fx, fy, a, h);
    int right = fx + a, top = fy + (h - kClearIconSize) / 2;
    // A touch outside the icon does nothing here. The numeric keypad draws no icon and has left
    // above; it clears with its AC key.
    if (x >= right - 50 && x <= right - 10 && y >= top && y <= top + kClearIconSize) clearEntry();
}

// Shift holds for one character: it is released when the finger lifts after that character.
// Lifting from the Shift key itself finds typedWithShift at 0 and leaves Shift on. Caps lock is
// not touched.
void QVFkeyboard::OnTouchUp(int, int, int) {
    if (!typedWithShift) return;
    typedWithShift = 0;
    shift = 0;
    updateLayers();
}

LRESULT QVFkeyboard::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The window exists before the edit begins and can outlive it for a moment, so characters
    // count only while the edit is open.
    if (message == WM_CHAR && editOpen_) onChar(static_cast<unsigned>(wParam));
    if (message == WM_TIMER && wParam == kTimerKeypad) {
        if (QVFpage* page = keypadPage()) page->Update(true);
        return 0;
    }
    return QVFmodal::WindowProc(message, wParam, lParam);
}

// Returns true only for a committed edit. Without a parameter, or while the panel is closing, no
// keyboard is opened.
bool QVFpanel::EditText(const char* promptText, QVFparm* parm, std::uint8_t passwordMode) {
    if (!parm) {
        EventLogger::Instance().Printf(uiSource(), "Keyboard %s not shown: no parameter", promptText ? promptText : "");
        return false;
    }
    if (QVFmodal::PanelClosing()) return false;
    int result = 0;
    {
        // The inner block destroys the keyboard, which gives the keypad page its former owner
        // back, before the panel hears of the change and is redrawn.
        auto keyboard = std::make_unique<QVFkeyboard>(promptText, parm, passwordMode);
        result = keyboard->RunModal(0);
    }
    if (result) OnParameterChanged();
    Invalidate();
    return result != 0;
}
