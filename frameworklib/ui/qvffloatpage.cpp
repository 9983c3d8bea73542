/*
 * Shows a named page in a modal box near the last touch, over a blurred copy of what lies behind.
 * The constructor does the whole set-up: it takes over the page's owner, sizes and places the box,
 * paints the background, builds the page's widgets and starts the update timer. Commands and timer
 * ticks are then passed to the page until a touch outside ends the modal loop, and the destructor
 * hands the owner back.
 */
#include "frameworklib/ui/qvffloatpage.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/screen_size.h"
#include "frameworklib/ui/skin_image.h"

namespace {

constexpr const char* kFloatingGround = "QVF/Floating_ground";
constexpr int kBlurRadius = 10;
constexpr int kShadowRadius = 5;
constexpr int kShadowOpacity = 128;

int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

// The box's start on one axis: centred on the touch, at least the margin from the screen's start, and
// moved back inside when it would leave the screen.
int place(int touch, int size, int screen) {
    // On a 1000-pixel screen a 400-pixel box touched at 100 starts at 16, not -100; touched at 900
    // it would end at 1100, so it starts at 584.
    int start = std::max(touch - size / 2, QVFfloatpage::kScreenMargin);
    if (start + size > screen) start = screen - size - QVFfloatpage::kScreenMargin;
    return start;
}

}  // namespace

QVFfloatpage::QVFfloatpage(QVFpage* pageIn) : page(pageIn) {
    kindName_ = "Floating page";
    if (!page || !panel_) return;
    previousOwner_ = page->owner;
    page->owner = this;
    int screenW = GetScreenWidth(), screenH = GetScreenHeight();
    boxW = static_cast<std::int16_t>(
        std::min(static_cast<int>(panel_->cellWidth * page->floatWidth), screenW - 2 * kScreenMargin));
    boxH = static_cast<std::int16_t>(
        std::min(static_cast<int>(panel_->cellHeight * page->floatHeight), screenH - 2 * kScreenMargin));
    boxX = static_cast<std::int16_t>(place(panel_->touchX, boxW, screenW));
    boxY = static_cast<std::int16_t>(place(panel_->touchY, boxH, screenH));
    originX = boxX;
    originY = boxY;
    if (!CreateOverPanel()) return;
    {
        std::lock_guard lock(drawMutex);
        CaptureBackdrop(nullptr, kBlurRadius, boxX, boxY, boxW, boxH);
        background.DrawRectShadow(boxX, boxY, boxW, boxH, kShadowRadius, 1, kShadowOpacity);
        background.DrawFramed(boxX, boxY, boxW, boxH, LoadSkinBitmap(kFloatingGround, true), 255);
        RestoreBackground(0, 0, 0, 0);
    }
    // The order matters: the controls are declared first, the table is built from them, and only
    // then can widgets be made from the table.
    page->DeclareControls(page);
    page->BuildControlTable();
    AddTableWidgets(page->table, page->selectId, true);
    page->OnShow();
    for (int i = 0; i < pageCount; ++i) pages[i]->OnShow();
    page->Update(false);
    SetTimer(kTimerUpdate, kUpdatePeriodMs);
    RenderVisibleWidgets();
    ShowReady();
}

QVFfloatpage::~QVFfloatpage() {
    // Stopped first, while this object can still serve a command that the thread is carrying out.
    StopCommandThread();
    // The page must not keep a window that is gone: it would reach freed memory through it.
    if (page && page->owner == this) page->owner = previousOwner_;
}

bool QVFfloatpage::OnCommand(int id, int, bool async) {
    if (page) page->OnCommand(id, async);
    return true;
}

void QVFfloatpage::OnTouchDown(int, int x, int y) {
    if (x < boxX || y < boxY || x > boxX + boxW || y > boxY + boxH) EndModal(0);
}

LRESULT QVFfloatpage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == kTimerUpdate) {
        if (page) page->Update(false);
        return 0;
    }
    return QVFmodal::WindowProc(message, wParam, lParam);
}

void QVFpanel::ShowFloatPage(const char* name, double width, double height) {
    QVFpage* page = QVFpage::Find(name);
    if (!page) {
        EventLogger::Instance().Printf(uiSource(), "ShowFloatPage: no page named %s", name ? name : "");
        return;
    }
    // A size given here is stored in the page and stays for later calls; 0 keeps the size the page
    // already has.
    if (width != 0) page->floatWidth = width;
    if (height != 0) page->floatHeight = height;
    if (QVFmodal::PanelClosing()) return;
    auto floating = std::make_unique<QVFfloatpage>(page);
    floating->RunModal(0);
}
