/*
 * Turns a typed password into the application's current login. The text is matched first against
 * the service password of the local date, then against the registered logins. Success and refusal
 * both store a login, so a refused password ends the previous session. PrepareLoginDialog must run
 * at start-up, before the first dialog.
 */
#include "frameworklib/ui/login_dialog.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"

namespace {

constexpr const char* kPrompt = "Enter password";
constexpr const char* kFixedLetters = "Kevra";
constexpr const char* kWeekdayLetters = "dlmrjvs";     // by weekday, Sunday first
constexpr const char* kMonthLetters = "gfmaypluseon";  // by month, January first

std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}

std::function<std::time_t()>& loginClock() {
    static std::function<std::time_t()> clock;
    return clock;
}

std::time_t now() {
    // The lock is held while the clock runs, so a clock must not call SetLoginClock.
    std::lock_guard lock(clockMutex());
    return loginClock() ? loginClock()() : std::time(nullptr);
}

// Every login types into its own copy of this key-less text parameter, made once at start-up: a parameter
// made while the parameter files load could corrupt the registry's lists.
QVFparm& loginPrototype() {
    static QVFparm* parm = new QVFparm("", "", 0, "%s", nullptr);
    return *parm;
}

}  // namespace

std::string ServicePasswordOfTheDay(const std::tm& t) {
    // The clamps keep the indexes within the 7 weekday and 12 month letters.
    int weekday = std::clamp(t.tm_wday, 0, 6), month = std::clamp(t.tm_mon, 0, 11);
    int day = std::clamp(t.tm_mday, 1, 31);
    // Saturday the 31st gives 42 + 93 = 135, so 35; a one-digit result is not padded.
    int number = (weekday * 7 + day * 3) % 100;
    return fmt::format("{}{}{}{}{}", kFixedLetters, kWeekdayLetters[weekday], day, number, kMonthLetters[month]);
}

void SetLoginClock(std::function<std::time_t()> clock) {
    std::lock_guard lock(clockMutex());
    loginClock() = std::move(clock);
}

void PrepareLoginDialog() { loginPrototype(); }

void LoginDialog(QVFpanel& panel) {
    QVFapp* app = QVFapp::Instance();
    QVFparm typed(loginPrototype());
    if (!panel.EditText(kPrompt, &typed, 1)) return;
    std::string password(static_cast<const char*>(typed));
    std::time_t t = now();
    std::tm local{};
    localtime_r(&t, &local);
    // Starting from the current login keeps the fields that are not set below.
    CurrentLogin login = app ? app->GetCurrentLogin() : CurrentLogin{};
    if (password == ServicePasswordOfTheDay(local)) {
        login.level = kServiceAccessLevel;
        login.name = kServiceUserName;
    } else {
        // Cleared first so that the former user's name cannot remain with the new level.
        login.name.clear();
        login.level = app ? static_cast<std::int8_t>(app->CheckLogin(login.name, password, false)) : 0;
    }
    if (login.level != 0) {
        login.webLogin = false;
        login.loginTime = static_cast<std::int32_t>(t);
        EventLogger::Instance().Printf(0, "Logged as '%s' with access level %d", login.name.c_str(), login.level);
    } else {
        login.name.clear();
        EventLogger::Instance().Printf(0, "Access denied, authentication failed");
    }
    if (app) app->SetCurrentLogin(login);
    // The panel returns to its first page after success and refusal alike.
    if (panel.pageCount > 0) panel.ActivatePage(panel.pages[0]);
}
