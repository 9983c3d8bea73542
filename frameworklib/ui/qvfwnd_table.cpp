// A window's widgets made from a page's control table; frame rows are drawn into the background.
#include <string>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"
#include "frameworklib/ui/skin.h"

namespace {

constexpr int kFrameLedSize = 13;
constexpr int kFrameLedRaise = 16;
constexpr int kFrameLedShift = 12;
constexpr int kFrameInset = 13;

int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

QVFparm* parmOf(int id) {
    try {
        return QVFparm::GetById(id);
    } catch (const std::exception&) {
        // No parameter carries this id: the widget stays unbound.
        return nullptr;
    }
}

// Returns the caption's own colour, with 0 meaning none, in which case a frame's caption keeps the
// black set before measuring. Without an application object the text is only converted.
std::uint32_t translate(const char* raw, std::wstring& out) {
    if (QVFapp* app = QVFapp::Instance()) return app->Translate(raw, out);
    out = Utf8ToWide(raw);
    return 0;
}

}  // namespace

void QVFwnd::AddTableWidgets(PageControl* table, int selectId, bool visible) {
    CreateWidgets(nullptr, 0, table, selectId, visible);
}

// Walks the table up to the first row with a null caption, which must be there to end it. With
// slots, a row's id picks the widget in the caller's array; without them, each widget is allocated
// and marked as the window's own.
void QVFwnd::CreateWidgets(QVFwidget* slots, int slotCount, PageControl* table, int selectId, bool visible) {
    if (!table) return;
    bool framed = false;
    QVFwidget* previous = nullptr;
    for (PageControl* row = table; row->caption; ++row) {
        auto flags = static_cast<std::uint32_t>(row->flags);
        if ((flags & UI_KIND_MASK) == UI_FRAME) {
            int x = 0, y = 0, w = 0, h = 0;
            GridToPixel(row->x, row->y, x, y);
            GridSizeToPixel(row->w, row->h, w, h);
            std::wstring caption;
            std::uint32_t colour = translate(row->caption, caption);
            std::lock_guard lock(drawMutex);
            bool withLed = (flags & UI_LED_ROUND) != 0;
            if (withLed) background.DrawBitmap(x, y - kFrameLedRaise, RoundLed(kFrameLedSize, flags & 7), 255);
            CSize extent;
            if (!caption.empty()) {
                background.SetBkMode(TRANSPARENT);
                background.SelectFontByFlags(flags);
                background.SetTextColor(RGB(0, 0, 0));
                extent = background.TextExtentW(caption.c_str(), static_cast<int>(caption.size()));
                int shift = withLed ? kFrameLedShift : 0;
                // Cuts the caption's strip out of the clip area so that the frame line leaves a
                // gap there. With x 100, a text 50 wide and a LED, it runs from 98 for 72 pixels
                // and ends at 170, as the text's rectangle does.
                background.SetClipRect(x - shift + 10, y - extent.cy / 2 - 10, shift + extent.cx + 10, extent.cy,
                                       RGN_DIFF);
            }
            // The skin's table holds two states per frame, so the alternate, filled frame is entry
            // 2 + 1 = 3.
            int entry = ((flags & UI_ALTERNATE_SKIN) ? 2 : 0) + ((flags & UI_FILLED) ? 1 : 0);
            background.DrawFramed(x - kFrameInset, y - kFrameInset, w + 26, h + 24, Skin().frames[entry], 255);
            if (!caption.empty()) {
                // The caption goes into the strip cut out above, so the clip must be lifted before
                // it is drawn.
                background.SetClipRect(0, 0, 0, 0, 0);
                if (colour) background.SetTextColor(colour);
                RECT r{x + 10, y - extent.cy / 2 - 10, x + extent.cx + 20, y + extent.cy / 2 - 10};
                background.DrawText(caption.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            }
            framed = true;
            // previous is left alone, so an overlay row after a frame still attaches to the widget
            // before the frame.
            continue;
        }
        QVFwidget* widget = nullptr;
        QVFparm* parm = parmOf(row->id);
        if (slots) {
            // A control id is the slot's index: an id outside the slots would write past the array.
            if (row->id < 0 || row->id >= slotCount) {
                EventLogger::Instance().Printf(uiSource(), "Control %s with id %d has no widget slot (0 to %d)",
                                               row->name ? row->name : "", row->id, slotCount - 1);
                continue;
            }
            widget = &slots[row->id];
            widget->Create(this, row->x, row->y, row->w, row->h, row->caption, row->image,
                           static_cast<std::uint32_t>(row->id), row->name, flags, parm);
        } else {
            widget = new QVFwidget;
            widget->Create(this, row->x, row->y, row->w, row->h, row->caption, row->image,
                           static_cast<std::uint32_t>(row->id), "", flags, parm);
            widget->ownedByWindow = true;
        }
        widget->visible = visible ? 1 : 0;
        AppendWidget(widget);
        widget->row = row;
        if (selectId != 0 && selectId == row->id) widget->SetOn(true);
        // An overlay becomes the child of the widget made before it. A second overlay right after
        // it hangs under the first, as previous moves on with each widget.
        if ((flags & UI_OVERLAY) && previous) previous->child = widget;
        previous = widget;
    }
    // One restore after the last row serves all frames drawn. Each frame's lock ended with its
    // row, so the mutex is taken again.
    if (framed) {
        std::lock_guard lock(drawMutex);
        RestoreBackground(0, 0, 0, 0);
    }
}
