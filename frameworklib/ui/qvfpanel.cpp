#include "frameworklib/ui/qvfpanel.h"

#include <fmt/format.h>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/hooks/call_log.h"

namespace {
std::atomic<QVFpanel*> g_panel{nullptr};
}

QVFpanel::QVFpanel() {
    g_panel = this;
    if (QVFapp* app = QVFapp::Instance()) app->SetMainPanel(&queue_);
}

QVFpanel::~QVFpanel() {
    QVFpanel* self = this;
    if (g_panel.compare_exchange_strong(self, nullptr)) {
        if (QVFapp* app = QVFapp::Instance()) app->SetMainPanel(nullptr);
    }
    queue_.Close();
}

QVFpanel* QVFpanel::Instance() { return g_panel.load(); }

void QVFpanel::record(const std::string& line) {
    if (qvf::CallLog* log = callLog_.load()) log->Record(line);
}

void QVFpanel::ShowPage(const char* name) {
    record(fmt::format("ShowPage({})", name ? name : "null"));
    if (!name) return;
    std::lock_guard lock(pageMutex_);
    currentPage_ = name;
}

void QVFpanel::Refresh(bool tick) { record(fmt::format("Refresh({})", tick ? 1 : 0)); }

void QVFpanel::Login(bool ask) {
    record(fmt::format("Login({})", ask ? 1 : 0));
    // Logging in needs the on-screen keyboard, which only the real panel has.
    if (ask) return;
    if (QVFapp* app = QVFapp::Instance()) {
        CurrentLogin login = app->GetCurrentLogin();
        login.name.clear();
        login.level = 0;
        app->SetCurrentLogin(login);
    }
    ShowPage(nullptr);
}

bool QVFpanel::OnCommand(std::int32_t id, std::int64_t value, bool touched) {
    record(fmt::format("OnCommand({}, {})", id, value));
    return false;
}

void QVFpanel::RefreshParmText(std::int32_t id) { record(fmt::format("RefreshParmText({})", id)); }

std::int32_t QVFpanel::OnStartupError(const ErrorRecord& error) {
    record(fmt::format("OnStartupError({})", error.code));
    return 0;
}

std::int8_t QVFpanel::AccessLevel() const {
    QVFapp* app = QVFapp::Instance();
    return app ? app->GetCurrentLogin().level : 0;
}

std::string QVFpanel::CurrentPage() const {
    std::lock_guard lock(pageMutex_);
    return currentPage_;
}

int QVFpanel::PumpMessages(std::chrono::milliseconds wait) {
    int handled = 0;
    PanelMessage message;
    while (queue_.Get(message, handled == 0 ? wait : std::chrono::milliseconds(0))) {
        HandleMessage(message);
        ++handled;
    }
    return handled;
}

void QVFpanel::HandleMessage(const PanelMessage& message) {
    if (message.message == kPanelCommandMessage) {
        if (message.wParam == -1) {
            RefreshParmText(static_cast<std::int32_t>(message.lParam));
            OnCommand(static_cast<std::int32_t>(message.lParam), 0, false);
        } else {
            OnCommand(static_cast<std::int32_t>(message.wParam), message.lParam, false);
        }
    } else if (message.message == kPanelErrorMessage && message.wParam == kErrorMessageCode && message.record) {
        OnStartupError(*message.record);
    }
}
