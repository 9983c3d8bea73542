/*
 * Shows pages on the UI thread only and takes dropped files. Requests from other threads wait in a
 * locked queue until a posted message makes the UI thread show them in order.
 */
#include "app/panel/kvr_panel.h"

#include "frameworklib/ui/qvfpage.h"

// Null when there is no panel or it is of another class.
KvrPanel* KvrPanel::Instance() { return dynamic_cast<KvrPanel*>(QVFpanel::Instance()); }

void KvrPanel::ShowPage(const char* name) {
    if (!m_hWnd || std::this_thread::get_id() == uiThread_) {
        // Changes asked earlier from other threads come first, so the latest request decides the page.
        showPosted();
        QVFpanel::ShowPage(name);
        return;
    }
    {
        std::lock_guard lock(postedMutex_);
        // An empty optional stands for a null name, which asks for a rebuild of the current page.
        std::optional<std::string> page = name ? std::optional<std::string>(name) : std::nullopt;
        // Repeats of one request change nothing: a burst of rebuilds stays one.
        if (!posted_.empty() && posted_.back() == page) return;
        posted_.push_back(std::move(page));
    }
    ::PostMessage(m_hWnd, kShowPageMessage, 0, 0);
}

LRESULT KvrPanel::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) uiThread_ = std::this_thread::get_id();
    // Dropped files are handled fully here and do not reach the base class.
    if (message == WM_DROPFILES) {
        OnDropFiles(reinterpret_cast<HDROP>(wParam));
        return 0;
    }
    if (message != kShowPageMessage) return QVFpanel::WindowProc(message, wParam, lParam);
    showPosted();
    return 0;
}

void KvrPanel::showPosted() {
    for (;;) {
        std::optional<std::string> page;
        {
            // Released before the page is shown, because building a page may call ShowPage, which
            // takes this mutex again.
            std::lock_guard lock(postedMutex_);
            if (posted_.empty()) break;
            page = std::move(posted_.front());
            posted_.pop_front();
        }
        QVFpanel::ShowPage(page ? page->c_str() : nullptr);
    }
}
