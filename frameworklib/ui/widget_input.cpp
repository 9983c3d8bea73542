// How a widget reacts to the finger: press, drag and release, the click that edits or toggles its
// parameter and sends its command, scroll-bar repeat, the three-second hold of guarded switches, and the
// dragging of widgets in the layout editor.
#include <algorithm>
#include <cstdio>

#include "frameworklib/core/net/qvfshare.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"

namespace {

constexpr UINT kRepeatDelayMs = 400;
constexpr int kHoldMs = 3000;
constexpr int kEditorEdge = 7;
// Or-ed into each position and size given to SetOverride: 300 becomes 4396.
constexpr int kAbsolute = 4096;

enum ScrollAction { kScrollNone, kLineBack, kPageBack, kThumbDrag, kPageForward, kLineForward };

bool hasChoices(QVFparm* parm) { return parm && parm->Choices() && parm->Choices()[0]; }

// 1 when the parameter is off (0, or an empty text), else 0.
int toggled(QVFparm& parm) { return !parm ? 1 : 0; }

PanelEditor* editingEditor() {
    PanelEditor* editor = panel_hooks::Editor();
    return editor && editor->Editing() ? editor : nullptr;
}

}  // namespace

void QVFwidget::sendCommand() {
    if (owner) owner->DispatchCommand(static_cast<int>(id));
}

void QVFwidget::broadcastState(std::uint8_t state) {
    if (LinkList* widgetLinks = QVFshare::WidgetLinks(static_cast<std::int32_t>(id)))
        QVFshare::BroadcastEvent(*widgetLinks, state);
}

// Reduces a point to its offset along the longer side; a square bar counts as vertical.
// OnMouseDown also uses the thickness as the length of the line-step zone at each end.
void QVFwidget::scrollGeometry(int px, int py, int& thickness, int& length, int& offset) const {
    bool horizontal = w > h;
    thickness = horizontal ? h : w;
    length = horizontal ? w : h;
    offset = horizontal ? px - x : py - y;
}

// Returns the grabbed edges as bits: 8 left, 4 right, 2 top, 1 bottom; 15 for the middle, which
// moves the whole widget, and 0 outside. For a 100 by 40 widget at the origin, (3,3) gives 10, the
// top left corner, and (50,20) gives 15.
int QVFwidget::EditorHitTest(int px, int py) const {
    if (!(x < px && px < x + w && y <= py && py < y + h)) return 0;
    int edges = 0;
    if (px - x < kEditorEdge) edges |= 8;
    if (x + w - px < kEditorEdge) edges |= 4;
    if (py - y < kEditorEdge) edges |= 2;
    if (y + h - py < kEditorEdge) edges |= 1;
    return edges ? edges : 15;
}

void QVFwidget::OnMouseDown(std::uint32_t, int px, int py) {
    if (!visible) return;
    if (PanelEditor* editor = editingEditor()) {
        // The first press only selects; a drag needs another press on the widget already selected.
        if (editor->Selection() != this) {
            editor->Select(this);
            return;
        }
        dragX = px;
        dragY = py;
        dragLeft = x;
        dragTop = y;
        dragRight = x + w;
        dragBottom = y + h;
        dragEdges = static_cast<std::uint8_t>(EditorHitTest(px, py));
        return;
    }
    if (kind == UI_SCROLLBAR) {
        if (!enabled || totalCount <= visibleCount) return;
        int t = 0, length = 0, p = 0;
        scrollGeometry(px, py, t, length, p);
        // The zones are tested from the far end first. With length 200, thickness 20 and a thumb
        // of 40 at 50, offset 190 is a line forward, 10 a line back, 30 a page back, 70 grabs the
        // thumb and 120 is a page forward.
        if (p > length - t) {
            scrollAction = kLineForward;
        } else if (p < t) {
            scrollAction = kLineBack;
        } else if (p < thumbPos) {
            scrollAction = kPageBack;
        } else if (p <= thumbPos + thumbLen) {
            scrollAction = kThumbDrag;
            dragStart = p;
            dragThumb = thumbPos;
        } else {
            scrollAction = kPageForward;
        }
        // Activate reads scrollAction, so it must be set before this call. It stays set until
        // OnMouseUp, so a further Activate during the same press repeats the same step.
        if (scrollAction != kThumbDrag && owner) {
            owner->SetTimer(QVFwnd::kTimerRepeatDelay, kRepeatDelayMs);
            Activate();
        }
        return;
    }
    // Below the needed level the hold is skipped, so that Activate can ask for the login at once.
    if ((flags & (UI_HOLD_ON | UI_HOLD_OFF)) && QVFwnd::Host().AccessLevel() >= level) {
        // Only the guarded direction needs the hold: with UI_HOLD_ON a parameter at 0 waits, while
        // one at 1 goes straight to Activate. Inputs and widgets without a parameter always wait.
        bool hold = !parm || kind == UI_INPUT || ((flags & UI_HOLD_ON) && toggled(*parm) == 1) ||
                    ((flags & UI_HOLD_OFF) && toggled(*parm) == 0);
        if (hold) {
            if (owner) owner->SetUserTimer(QVFwnd::kTimerLongPress, kHoldMs, 0);
            pressed = 1;
            Render();
            return;
        }
    }
    Activate();
}

// Carries out the widget's action once it is enabled and the access level suffices. A press that
// leads to the login is used up by it; the action is not resumed here.
void QVFwidget::Activate() {
    if (!enabled) return;
    if (QVFwnd::Host().AccessLevel() < level) {
        if (QVFpanel* panel = QVFpanel::Instance()) panel->Login(true);
        else panel_hooks::Login();
        return;
    }
    if (kind == UI_SCROLLBAR) {
        int step = pageStep ? pageStep : visibleCount;
        // The highest scroll position: 100 rows with 20 visible end at 80, so a page of 20 forward
        // from 70 stops there.
        int last = std::max(totalCount - visibleCount, 0);
        int next = value;
        switch (scrollAction) {
            case kLineBack: next = std::max(value - 1, 0); break;
            case kPageBack: next = std::max(value - step, 0); break;
            case kPageForward: next = std::min(value + step, last); break;
            case kLineForward: next = std::min(value + 1, last); break;
            default: break;
        }
        if (next != value) {
            value = next;
            Render();
            sendCommand();
        }
        return;
    }
    if (kind == UI_INPUT) {
        if (!parm) {
            sendCommand();
            return;
        }
        bool changed = false;
        if (hasChoices(parm)) {
            int choice = panel_hooks::PopupList(*this, rawText, *parm);
            // The list answers from one, and zero or less means no choice; the third entry is
            // stored as 2.
            if (choice > 0) {
                parm->SetValue(choice - 1, true);
                changed = true;
            }
        } else {
            changed = panel_hooks::EditParameter(rawText, *parm);
        }
        std::snprintf(valueText, sizeof valueText, "%s", parm->TextCopy().c_str());
        if (changed) {
            if (owner) owner->OnParameterChanged();
            sendCommand();
        }
        Render();
        return;
    }
    if (hasChoices(parm)) {
        int choice = panel_hooks::PopupList(*this, rawText, *parm);
        if (choice <= 0) return;
        parm->SetValue(choice - 1, true);
        if (owner) owner->OnParameterChanged();
        sendCommand();
        return;
    }
    if (parm) {
        // Three-state parameters step 0, 1, 2 and back to 0; others flip between 0 and 1.
        if (flags & UI_TRISTATE) parm->SetValue((static_cast<int>(parm->Value()) + 1) % 3, true);
        else parm->SetValue(toggled(*parm), true);
        if (owner) owner->OnParameterChanged();
    }
    pressed = 1;
    Render();
    sendCommand();
    // Inputs, lists and scroll bars have returned by now, so only a plain press is broadcast.
    broadcastState(1);
}

void QVFwidget::OnMouseMove(std::uint32_t, int px, int py) {
    if (dragEdges) {
        // Movement is counted from the previous event and added to the grabbed edges. With all
        // four bits set the edges shift alike and the size stays; a single bit stretches one side.
        int dx = px - dragX, dy = py - dragY;
        if (dragEdges & 8) dragLeft += dx;
        if (dragEdges & 4) dragRight += dx;
        if (dragEdges & 2) dragTop += dy;
        if (dragEdges & 1) dragBottom += dy;
        dragX = px;
        dragY = py;
        auto* control = static_cast<const PageControl*>(row);
        if (control && control->owner)
            control->owner->SetOverride(static_cast<int>(id), dragLeft | kAbsolute, dragTop | kAbsolute,
                                        (dragRight - dragLeft) | kAbsolute, (dragBottom - dragTop) | kAbsolute, flags);
        if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage(nullptr);
        if (PanelEditor* editor = panel_hooks::Editor()) editor->Repaint();
        return;
    }
    if (kind == UI_SCROLLBAR && scrollAction == kThumbDrag) {
        int t = 0, length = 0, p = 0;
        scrollGeometry(px, py, t, length, p);
        int range = totalCount - visibleCount;
        int travel = length + 6 - 2 * t - thumbLen;
        // A bar too short for its thumb has no travel to map the pointer onto.
        if (travel <= 0 || range <= 0) return;
        // The thumb keeps the grip it was caught by: caught at 60 while it began at 50, it should
        // begin at 80 once the pointer is at 90. The product is taken in long long because a large
        // range times pixels can overflow an int.
        int next = static_cast<int>(static_cast<long long>(range) * (p + dragThumb - dragStart - t - 3) / travel);
        next = std::clamp(next, 0, range);
        if (next != value) {
            value = next;
            Render();
            sendCommand();
        }
    }
}

void QVFwidget::OnMouseUp(std::uint32_t, int, int) {
    if (dragEdges) {
        dragEdges = 0;
        return;
    }
    if (kind == UI_SCROLLBAR) {
        // With no action set, a late Activate finds the value unchanged and sends nothing.
        scrollAction = kScrollNone;
        return;
    }
    pressed = 0;
    // The parameter returns to 0 before the command goes out, so a handler reading it sees the
    // released state.
    if ((flags & UI_MOMENTARY) && parm) parm->SetValue(0, true);
    if (visible) Render();
    if (flags & UI_MOMENTARY) {
        sendCommand();
        broadcastState(0);
    }
    if (owner && owner->m_hWnd) SetFocus(owner->m_hWnd);
}
