/*
 * Lets the user pick one text from a list opened at a control and turns the pick into a result or
 * a parameter change. QVFpanel::Popup builds the window, runs its modal loop and stores the
 * choice; the constructor fixes the geometry once in layOut, and drawList paints from it. A touch
 * then either moves firstShown and redraws, or ends the loop with the item number + 1. onTouch and
 * drawList use the same rectangles, row height and column width, so a change in one has to be
 * matched in the other.
 */
#include "frameworklib/ui/qvfpopup.h"

#include <algorithm>
#include <cwchar>
#include <memory>
#include <mutex>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/screen_size.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/widget_flags.h"

namespace {

constexpr int kDefaultRowHeight = 35;
constexpr int kListMargin = 85;   // screen height the list leaves free for the caption and the edges
constexpr int kRightMargin = 30;  // columns are dropped until the list ends this far from the right edge
constexpr int kEdgeMargin = 10;
constexpr int kBottomMargin = 30;
constexpr int kShadowRadius = 4;
constexpr int kShadowOpacity = 192;
constexpr int kCellOpacity = 64;
constexpr COLORREF kMarkColour = RGB(124, 164, 210);

int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

int listLength(const char* const* list) {
    int n = 0;
    while (list && list[n]) ++n;
    return n;
}

}  // namespace

QVFpopup::QVFpopup(QVFwidget* anchor, const char* captionText, const char* const* itemTexts, QVFparm* parmIn,
                   int rowHeightIn)
    : parm(parmIn) {
    kindName_ = "Popup";
    CopyCut(caption, kCaptionSize, Translate(captionText), "Popup caption");
    itemCount = listLength(itemTexts);
    for (int i = 0; i < itemCount; ++i) items.push_back(Translate(itemTexts[i]));
    // layOut and onTouch divide by rowHeight, so zero or a negative height must not get past here.
    if (rowHeightIn <= 0) {
        EventLogger::Instance().Printf(uiSource(), "Popup row height %d refused, %d used", rowHeightIn,
                                       kDefaultRowHeight);
        rowHeightIn = kDefaultRowHeight;
    }
    rowHeight = rowHeightIn;
    if (!CreateOverPanel()) return;
    {
        std::lock_guard lock(drawMutex);
        layOut(anchor);
        CaptureBackdrop(Skin().elements[kSkinPopupGround], 0, 0, 0, 0, 0);
        int top = caption[0] ? captionTop : listTop;
        background.DrawRectShadow(captionLeft, top, listRight - captionLeft + (paged ? kScrollWidth : 0),
                                  listBottom - top, kShadowRadius, 1, kShadowOpacity);
        RestoreBackground(0, 0, 0, 0);
    }
    // drawList takes drawMutex itself, so the scope above has to end first.
    drawList();
    ShowReady();
}

QVFpopup::~QVFpopup() {
    StopCommandThread();
    if (panel_ && IsWindow(panel_->m_hWnd)) panel_->Invalidate();
}

void QVFpopup::layOut(QVFwidget* anchor) {
    int screenW = GetScreenWidth(), screenH = GetScreenHeight();
    work.SelectFontByFlags(UI_FONT_SMALL);
    columnWidth = work.TextExtentW(caption, static_cast<int>(std::wcslen(caption))).cx;
    work.SelectFontByFlags(UI_FONT_MEDIUM);
    for (const std::wstring& item : items)
        columnWidth = std::max<int>(columnWidth, work.TextExtentW(item.c_str(), static_cast<int>(item.size())).cx);

    // Without an anchor the list opens in the middle of the screen.
    int ax = anchor ? anchor->x : screenW / 2, ay = anchor ? anchor->y : screenH / 2;
    int aw = anchor ? anchor->w : 0, ah = anchor ? anchor->h : 0;
    captionLeft = ax;
    captionTop = ay;
    captionRight = ax + aw;
    captionBottom = ay + kCaptionHeight;
    listLeft = ax;
    listTop = ay;
    listRight = ax + aw;
    listBottom = ay + ah;
    // The 20 added pixels are the 10 left free on each side of an item's text in drawList.
    columnWidth += 20;

    // A list taller than the screen still gets one row per column.
    rows = std::max(1, std::min(itemCount, (screenH - kListMargin) / rowHeight));
    // With a screen height of 600 and rows of 35, (600 - 85) / 35 gives 14 rows; 30 items then ask
    // for (30 + 13) / 14 = 3 columns.
    columns = std::max(1, (itemCount + rows - 1) / rows);
    if (columns == 1) columnWidth = std::max<int>(columnWidth, aw);
    captionRight = captionLeft + columnWidth;
    listRight = listLeft + columns * columnWidth;
    while (listRight > screenW - kRightMargin && columns > 1) {
        --columns;
        listRight = listLeft + columns * columnWidth;
    }
    // Continuing with columns 200 wide from x 300 on a screen 800 wide: three columns end at 900
    // and two at 700, which is within 770. Two hold only 28 of the 30 items, so the list becomes
    // one column with (30 + 13) / 14 = 3 pages.
    if (rows * columns < itemCount) {
        paged = 1;
        pageCount = (itemCount + rows - 1) / rows;
        columns = 1;
        listRight = listLeft + columnWidth;
    } else {
        pageCount = 1;
    }
    listTop += kCaptionHeight;
    listBottom = listTop + rows * rowHeight;
    if (listRight > screenW - kEdgeMargin) {
        int shift = listRight - screenW + kEdgeMargin;
        listLeft -= shift;
        captionLeft -= shift;
        listRight = captionRight = screenW - kEdgeMargin;
    }
    // For a list top of 325, 14 rows of 35 end at 815; the shift of 815 - 600 + 30 = 245 moves the
    // top to 80 and the bottom to 570, and the caption moves along.
    if (listBottom > screenH - kBottomMargin) {
        int shift = listBottom - screenH + kBottomMargin;
        listTop -= shift;
        captionTop -= shift;
        listBottom = screenH - kBottomMargin;
        captionBottom = captionTop + kCaptionHeight;
    }
    captionRight = listRight;
}

void QVFpopup::drawList() {
    std::lock_guard lock(drawMutex);
    RestoreBackground(0, 0, 0, 0);
    CBitmap* frame = Skin().elements[kSkinPopupFrame];
    if (paged) {
        int x = listRight - 1, height = listBottom - listTop;
        work.DrawFramed(x, listTop, kScrollWidth, kScrollWidth, frame, 255);
        work.DrawFramed(x, listTop + kScrollWidth, kScrollWidth, height - 2 * kScrollWidth, frame, 255);
        work.DrawFramed(x, listBottom - kScrollWidth, kScrollWidth, kScrollWidth, frame, 255);
        auto centred = [&](CBitmap* arrow, int top) {
            if (!arrow || !arrow->IsValid()) return;
            work.DrawBitmap(x + (kScrollWidth - arrow->Width()) / 2, top + (kScrollWidth - arrow->Height()) / 2, arrow,
                            255);
        };
        centred(Skin().elements[kSkinScrollUp], listTop);
        centred(Skin().elements[kSkinScrollDown], listBottom - kScrollWidth);
        // The marker's track leaves 50 pixels at each end. A height of 490 with 3 pages gives (490
        // - 100) / 3 = 130 per page; with more pages than track pixels f is 0 and no marker is
        // drawn.
        int f = (height - 100) / pageCount;
        if (f > 0) work.FillSolidRect(listRight + 9, listTop + 50 + (firstShown / rows) * f, 20, f, kMarkColour);
    }
    work.SetBkMode(TRANSPARENT);
    work.SetTextColor(RGB(0, 0, 0));
    constexpr UINT kLine = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
    if (caption[0]) {
        int w = captionRight - captionLeft + (paged ? kScrollWidth - 1 : 0);
        work.DrawFramed(captionLeft, captionTop, w, captionBottom - captionTop, frame, 255);
        work.SelectFontByFlags(UI_FONT_SMALL);
        work.DrawText(caption, captionLeft, captionTop, w, captionBottom - captionTop, DT_CENTER | kLine);
    }
    work.DrawFramed(listLeft, listTop, listRight - listLeft, listBottom - listTop, frame, 255);
    work.SelectFontByFlags(UI_FONT_MEDIUM);
    for (int j = 0; j < columns; ++j) {
        for (int k = 0; k < rows; ++k) {
            int x = listLeft + j * columnWidth, y = listTop + k * rowHeight;
            work.DrawFramed(x, y, columnWidth, rowHeight, frame, kCellOpacity);
            // Items run down a column before the next begins, the order onTouch reverses; cells
            // past the last item stay empty.
            int item = firstShown + j * rows + k;
            if (item < itemCount)
                work.DrawText(items[static_cast<std::size_t>(item)].c_str(), x + 10, y, columnWidth - 20, rowHeight - 1,
                              DT_LEFT | kLine);
        }
    }
    Flush(0, 0, 0, 0);
}

void QVFpopup::onTouch(int x, int y) {
    if (paged && x > listRight && x < listRight + kScrollWidth && y > listTop && y < listBottom) {
        if (y > listBottom - kScrollWidth) {
            // Paging moves by whole pages: 30 items at 14 rows start at 0, 14 and 28, and 28 + 14
            // is past the end, so the last page stays.
            if (firstShown + rows < itemCount) firstShown += rows;
        } else if (y <= listTop + kScrollWidth) {
            if (firstShown - rows >= 0) firstShown -= rows;
        }
        drawList();
        return;
    }
    int choice = 0;
    if (x > listLeft && x < listRight && y > listTop && y < listBottom) {
        // A touch 250 right of and 80 below the list's corner, with columns 200 wide and 14 rows
        // of 35, gives 1 * 14 + 2 = item 16 and choice 17. An empty cell keeps choice 0 and
        // cancels.
        int item = (x - listLeft) / columnWidth * rows + (y - listTop) / rowHeight + firstShown;
        if (item < itemCount) choice = item + 1;
    }
    EndModal(choice);
}

LRESULT QVFpopup::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The second of two quick touches arrives as a double click and has to count as a press too,
    // for instance when paging.
    if (message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK) onTouch(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    return QVFmodal::WindowProc(message, wParam, lParam);
}

int QVFpanel::Popup(QVFwidget* anchor, const char* captionText, const char* const* items, QVFparm* parm,
                    int rowHeight) {
    if (listLength(items) == 0) {
        EventLogger::Instance().Printf(uiSource(), "Popup %s not shown: it has no items",
                                       captionText ? captionText : "");
        return 0;
    }
    if (QVFmodal::PanelClosing()) return 0;
    int choice = 0;
    {
        auto popup = std::make_unique<QVFpopup>(anchor, captionText, items, parm, rowHeight);
        choice = popup->RunModal(0);
    }
    Invalidate();
    if (!parm) return choice;
    if (choice <= 0) return 0;
    int index = choice - 1;
    // A text parameter's value is its name; a number's the index.
    bool same = parm->IsText() ? parm->TextCopy(false) == items[index] : static_cast<int>(parm->Value()) == index;
    // same is taken before the store, which would make the values equal. The text stored is the
    // caller's, not the translation shown in the list.
    if (parm->Choices())
        parm->SetText(items[index], true);
    else
        parm->SetValue(index, true);
    return same ? 0 : 1;
}
