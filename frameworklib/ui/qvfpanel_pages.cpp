// The show sequence: a page and the pages it embeds replace the panel's page stack and are drawn.
#include <fmt/format.h>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfpanel.h"

namespace {

int uiSource() {
    // A function-local static registers the source once, at the first message.
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

}  // namespace

void QVFpanel::ShowPage(const char* name) {
    record(fmt::format("ShowPage({})", name ? name : "null"));
    if (!name) {
        // Redrawing is a full leave and show cycle: OnLeave, table building and OnShow all run
        // again for the page.
        if (pageCount > 0) ActivatePage(pages[0]);
        return;
    }
    QVFpage* page = QVFpage::Find(name);
    if (!page) {
        EventLogger::Instance().Printf(uiSource(), "ShowPage: no page named %s, the current page stays", name);
        return;
    }
    ActivatePage(page);
}

QVFpage* QVFpanel::CurrentPage() const { return pageCount > 0 ? pages[0] : nullptr; }

void QVFpanel::ActivatePage(QVFpage* page) {
    // pageReady stays false while the stack, the table and the widgets are being replaced and
    // turns true just before the final Flush.
    pageReady = false;
    if (pageCount > 0) {
        // Pages leave before ClearWidgets, while their widgets are still in place.
        for (int i = 0; i < pageCount; ++i)
            if (pages[i]) pages[i]->OnLeave();
        ClearWidgets();
        pageCount = 0;
    }
    if (page) {
        pages[0] = page;
        pageCount = 1;
        page->owner = this;
        page->DeclareControls(page);
        page->BuildControlTable();
        // Overrides go in before the blink ids are collected and the widgets are made, since both
        // read the finished table.
        for (int i = 0; i < pageCount; ++i) pages[i]->ApplyOverrides(page->table);
        {
            std::lock_guard lock(blinkMutex);
            blinkIds.clear();
            // The table ends at the first row without a caption.
            for (const PageControl* row = page->table; row && row->caption; ++row)
                if (static_cast<std::uint32_t>(row->flags) & UI_BLINK) blinkIds.insert(row->id);
        }
        page->DrawBackground(this);
        CreateWidgets(Slots(), kSlotCount, page->table, page->selectId, true);
        for (int i = 0; i < pageCount; ++i) pages[i]->OnShow();
    }
    for (int i = 0; i < pageCount; ++i) pages[i]->Update(false);
    UpdateStatusPane(false);
    RenderVisibleWidgets();
    pageReady = true;
    Flush(0, 0, 0, 0);
}
