/*
 * Shows the login state and passes logins, password changes and the administrators list on to the
 * framework. DeclareControls picks the controls by access level, OnShow fills in the state known
 * at that moment, and Update keeps the parts that can change while the page is open. OnCommand
 * does its work on the call with down false and hands on whatever it does not know. Level 0 means
 * that nobody is logged in, and it is also the answer when there is no panel.
 */
#include "pages/passwords2_page.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "corelib/utils/filesystem.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/machine_env.h"
#include "pages/page_helpers.h"
#include "platform/drives/drive_map.h"
#include "state/command_ids.h"

namespace {

constexpr int kMenuEntry = ID_PASSWORDS;
constexpr int kUserId = 288, kLoginId = 286, kLogoutId = 285, kChangePasswordId = 287, kUpdatePasswordsId = 289;
constexpr int kLoginToPrintId = 290, kAutoLogoutId = 224, kAutoLogoutTimeoutId = 225, kHttpAuthId = 291;
// Access levels, which are also indexes into kLevelNames: 3 is "<Administrator>" and 5 is
// "Developer".
constexpr int kAdminLevel = 3, kDeveloperLevel = 5;
constexpr const char* kHttpAuthKey = "QVF.DisableHTTPAuthentication";
constexpr std::uint32_t kButtonStyle = UI_KIND_BUTTON | UI_CENTER;
constexpr std::uint32_t kOptionStyle = UI_CENTER | UI_LEVEL(3);
// Indexed by access level, so the order must not change; entry 0 is empty because nobody is logged
// in.
constexpr const char* kLevelNames[] = {"", "<Authorized user>", "<Advanced user>", "<Administrator>", "QV-Admin",
                                       "Developer"};

// Without an application object this is a default-constructed login, so callers need no null
// check.
CurrentLogin login() {
    const QVFapp* app = QVFapp::Instance();
    return app ? app->GetCurrentLogin() : CurrentLogin{};
}

int accessLevel() {
    const QVFpanel* panel = QVFpanel::Instance();
    return panel ? panel->AccessLevel() : 0;
}

// Keyboard texts are edited through copies of one prototype: a parameter cannot be made after the
// parameters are loaded.
QVFparm& passwordPrototype() {
    // Made once and kept for the life of the program. Each password entry works on its own copy,
    // so typed text does not end up in the prototype.
    static QVFparm* prototype = [] {
        auto* parm = new QVFparm("", "", 0, "%s", nullptr);
        parm->SetTextCapacity(kUserPasswordMax + 1);
        return parm;
    }();
    return *prototype;
}

// Assembles a little-endian number byte by byte, independent of host byte order and alignment: 2C
// 01 00 00 gives 300. The unsigned char view stops bytes from 80 up being sign-extended. The
// caller must make sure that four bytes exist at offset.
std::uint32_t readU32(const std::string& bytes, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

const char* UI_PAGE_Passwords2::LevelName(int level) {
    // Levels outside the table give an empty string, so the result can be formatted without a null
    // check.
    return level >= 0 && level < static_cast<int>(std::size(kLevelNames)) ? kLevelNames[level] : "";
}

// Works in a fixed order: read the drive file into memory, write those bytes to a local copy,
// check the copy, then load it. A failure in the first three steps returns before LoadUsers, so
// the current list stays as it was.
bool UI_PAGE_Passwords2::TakeOverAdmins() {
    QVFapp* app = QVFapp::Instance();
    if (!app) return false;
    const std::string source = qv::platform::mapDrivePath(kAdminsImport);
    std::string bytes;
    if (!qv::utils::read_file(source, bytes)) {
        PageLog("Update passwords: %s cannot be read (%s)", kAdminsImport, std::strerror(errno));
        return false;
    }
    // The bytes read are checked and loaded from a copy of their own, so a file changed meanwhile on the
    // drive cannot slip past the check.
    const std::string copy = app->Users().AdminsPath() + ".import";
    // Deletes the copy on every return below, including after a failed write or a rejected list.
    // It holds a reference to the path, so it must be declared after copy and thus be destroyed
    // before it.
    struct Remove {
        const std::string& path;
        ~Remove() { std::remove(path.c_str()); }
    } remove{copy};
    if (!qvf::replaceFile(copy, bytes.data(), bytes.size())) {
        PageLog("Update passwords: %s cannot be written (%s)", copy.c_str(), std::strerror(errno));
        return false;
    }
    if (!app->CheckAdminsFile(copy)) {
        PageLog("Update passwords: %s is not a newer administrators list, nothing taken over", kAdminsImport);
        return false;
    }
    // Taken from the bytes in memory, which are the ones written to the checked copy; the number
    // is used only for the log line.
    const std::uint32_t number = readU32(bytes, kAdminsNumberOffset);
    // A failed save is only noted in the log; the take-over still counts as done and true is
    // returned.
    const bool saved = app->LoadUsers(copy.c_str(), nullptr);
    PageLog("Administrators list number %u taken over from %s%s", number, kAdminsImport,
            saved ? "" : " (the user files could not be saved)");
    return true;
}

void UI_PAGE_Passwords2::DeclareControls(QVFpage* target) {
    ClearControls();
    EmbedPage("MenuSettings", kMenuEntry);
    // Read once, so that all choices in this declaration agree. Level 0 gets the update button
    // where a logged-in user gets logout and change password.
    const int level = accessLevel();
    const bool loggedIn = level > 0;
    target->AddControl(1, 0, 0, 2.0, 0, 5.0, 1.0, nullptr, UI_KIND_LABEL | UI_FONT_BIG | UI_LEFT, kUserId, "ID_USER",
                       "");
    target->AddControl(1, 0, 0, 2.0, 1.25, 2.0, 0.75, nullptr, kButtonStyle, kLoginId, "ID_LOGIN", "<Login>");
    if (loggedIn) {
        target->AddControl(1, 0, 0, 4.0, 1.25, 2.0, 0.75, nullptr, kButtonStyle, kLogoutId, "ID_LOGOUT", "<Logout>");
        target->AddControl(1, 0, 0, 2.5, 2.0, 3.5, 0.75, nullptr, kButtonStyle, kChangePasswordId,
                           "ID_CHANGEPASSWORD", "<Change password>");
    } else {
        target->AddControl(1, 0, 0, 2.5, 2.0, 3.5, 0.75, nullptr, kButtonStyle, kUpdatePasswordsId,
                           "ID_UPDATEPASSWORDS", "<Update passwords>");
    }
    target->AddControl(1, 0, 0, 2.5, 2.75, 3.5, 0.75, nullptr, kButtonStyle | UI_LEVEL(1), ID_ADDUSER, "ID_ADDUSER",
                       "<Add authorized user>");
    target->AddControl(1, 0, 0, 2.5, 3.5, 3.5, 0.75, nullptr, kButtonStyle | UI_LEVEL(2), ID_ADDPOWERUSER,
                       "ID_ADDPOWERUSER", "<Add advanced user>");
    target->AddControl(1, 0, 0, 2.5, 4.25, 3.5, 0.75, nullptr, kButtonStyle | UI_LEVEL(3), ID_ADDADMIN, "ID_ADDADMIN",
                       "<Add administrator>");
    // The button's own style asks only for level 3, so this condition is what keeps it off the
    // page for levels 3 and 4.
    if (level >= kDeveloperLevel)
        target->AddControl(1, 0, 0, 2.5, 5.0, 3.5, 0.75, nullptr, kButtonStyle | UI_LEVEL(3), ID_ADDQVADMIN,
                           "ID_ADDQVADMIN", "Add QV Administrator");
    target->AddControl(1, 0, 0, 2.0, 5.75, 2.0, 0.75, nullptr, UI_KIND_BUTTON | UI_GREEN | kOptionStyle,
                       kLoginToPrintId, "ID_LOGIN_REQUIRED_TO_PRINT", "<Login required to\n start printjobs>");
    target->AddControl(1, 0, 0, 4.0, 5.75, 2.0, 0.75, nullptr, UI_KIND_BUTTON | UI_RED | kOptionStyle, kAutoLogoutId,
                       "ID_AUTOMATIC_LOGOUT", "<Administator\n auto logout>");
    target->AddControl(1, 0, 0, 6.0, 5.9, 1.0, 0.5, nullptr,
                       UI_KIND_VALUE | UI_LEFT | UI_SMALL | UI_ALTERNATE_SKIN | UI_LEVEL(3), kAutoLogoutTimeoutId,
                       "ID_AUTOMATIC_LOGOUT_TIMEOUT", "<Timeout (min)>");
    target->AddControl(1, 0, 0, 2.5, 6.5, 3.5, 0.75, nullptr, UI_KIND_BUTTON | UI_RED | kOptionStyle, kHttpAuthId,
                       "ID_DISABLE_HTTP_AUTHENTICATION", "<Disable HTTP authentication>");
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_Passwords2::OnShow() {
    QVFpanel* panel = QVFpanel::Instance();
    if (!panel) return;
    const CurrentLogin current = login();
    const int level = accessLevel();
    // For level 3 and the name "anna" the text is "Logged as anna (<Administrator>)"; when logged
    // out it is empty, which clears the line.
    const std::string user =
        level > 0 ? fmt::format("Logged as {} ({})", current.name, LevelName(level)) : std::string();
    FindWidget(kUserId)->SetText(user.c_str(), true);
    // Any nonzero value lights the button, matching the toggle in OnCommand, which treats only 0
    // as off.
    FindWidget(kHttpAuthId)->SetOn(ParmInt(kHttpAuthKey) != 0 ? 1 : 0);
    // Must come before the web login case: this enables the change button for any level above 0,
    // and the later call switches it off again.
    panel->EnableWidgets(level > 0, {kLogoutId, kChangePasswordId});
    // A login made on the web pages does not let the panel change passwords or add users.
    if (current.webLogin)
        panel->EnableWidgets(false, {kChangePasswordId, ID_ADDUSER, ID_ADDPOWERUSER, ID_ADDADMIN, ID_ADDQVADMIN});
}

void UI_PAGE_Passwords2::Update(bool) {
    QVFpanel* panel = QVFpanel::Instance();
    if (!panel) return;
    const int level = accessLevel();
    const QVFapp* app = QVFapp::Instance();
    // The short-circuit keeps the file check to level 0, so the drive is not examined on each
    // update while someone is logged in.
    const bool newerAdmins = level == 0 && app && app->CheckAdminsFile(kAdminsImport);
    // Evaluated on every update, so the button appears or disappears as a newer list comes and
    // goes without a rebuild of the page.
    panel->ShowWidgets(newerAdmins, {kUpdatePasswordsId});
    panel->EnableWidgets(level >= kAdminLevel, {kAutoLogoutId, kAutoLogoutTimeoutId});
}

// Asks for the password twice and sets it only when both entries match. Leaving either prompt
// without accepting ends the method with nothing changed and no message.
void UI_PAGE_Passwords2::changePassword() {
    QVFpanel* panel = QVFpanel::Instance();
    QVFapp* app = QVFapp::Instance();
    if (!panel || !app) return;
    QVFparm password(passwordPrototype());
    if (!panel->EditText("<Enter password>", &password, 1)) return;
    QVFparm confirmation(passwordPrototype());
    if (!panel->EditText("<Confirm password>", &confirmation, 1)) return;
    // The texts are compared as entered, so a difference in case or a trailing space counts as a
    // mismatch and raises the error.
    if (password.TextCopy(false) != confirmation.TextCopy(false)) {
        app->RaiseError(kUserPasswordMismatch, 0, 0, 0, nullptr);
        return;
    }
    const std::string name = login().name;
    // A refusal by the framework reaches only the log; the panel shows nothing from here.
    if (!app->SetPassword(name, password.TextCopy(false))) PageLog("The password of '%s' was not changed", name.c_str());
}

bool UI_PAGE_Passwords2::OnCommand(int id, bool down) {
    // Nothing on this page is handed to the command thread, so calls with down true go straight to
    // the default handling.
    if (down) return OnUnhandledCommand(id, down);
    QVFpanel* panel = QVFpanel::Instance();
    switch (id) {
        case kLogoutId:
            if (panel) panel->Login(false);
            return true;
        case kLoginId:
            if (panel) panel->Login(true);
            return true;
        case kChangePasswordId:
            changePassword();
            return true;
        case kUpdatePasswordsId:
            // The result is not needed here: each outcome past the application check is logged,
            // and Update decides whether the button stays.
            TakeOverAdmins();
            return true;
        case kHttpAuthId:
            // Flips between 0 and 1, and any other nonzero value becomes 0. If the parameter does
            // not exist, nothing is changed.
            if (QVFparm* parm = QVFparm::Find(kHttpAuthKey)) parm->SetValue(parm->Value() == 0 ? 1 : 0, true);
            // Shows the page anew, so that OnShow reads the parameter again and sets the button's
            // lit state from it.
            if (panel) panel->ShowPage(nullptr);
            return true;
        default:
            // The add-user buttons and the login and logout options have no case above, so they
            // leave the page here.
            return OnUnhandledCommand(id, down);
    }
}
