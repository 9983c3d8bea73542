/*
 * Shows accounts and logins as an HTML page and carries out the changes its buttons ask for. The
 * buttons only load a URL; Serve passes it to action, which checks the requester's level and makes
 * the change, and then page draws the state that results. A refusal for lack of level ends the
 * request before the page is drawn, while invalid values are logged and the page is shown as
 * usual. Accounts and the machine login live in the QVFapp instance, the two switches in
 * parameters, so this class keeps no state of its own.
 */
#include "network/web/access_page.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/monitors/monitor_document.h"

namespace {

// The paths and query names used here must match those that action compares and reads. The
// prompt's promise about the password is kept by the AddUser call there.
constexpr const char* kScript =
    "function RemoveUser(var1){var msg=\"Are you sure to remove account '\"+var1+\"'?\";if (confirm(msg)==true) { "
    "window.location.href = 'access_remove_user?user='+var1; }}\r\n"
    "function AddAccount(type, level){var title='Enter the name of the new '+type+'\\r\\nPassword will be equal to the "
    "user name.\\r\\nRemember to change password using the machine control panel';var parm=prompt(title,\"\");if "
    "(parm!=null && parm!=\"\") { window.location.href = 'access_create_user?user='+parm+'&level='+level; } }\r\n";
constexpr const char* kExistsAlert = "<script>alert('User already exist!');</script>";

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The text and the number are both passed on each time, so a format must take %s first and %d
// second; a message without a text passes an empty one.
void log(const char* format, const char* text, int value) { EventLogger::Instance().Printf(0, format, text, value); }

// The switch's parameter, or null when the program declares none.
QVFparm* authenticationSwitch(const char* name) {
    // Find answers an unknown name with the shared fallback parameter. Turning that into null
    // keeps a toggle from writing to it.
    QVFparm* parm = QVFparm::Find(name);
    return parm == &ParmFallback ? nullptr : parm;
}

bool switchSet(const char* name) {
    const QVFparm* parm = authenticationSwitch(name);
    return parm && parm->Value() != 0;
}

// The user's own level, or -1 when there is no such account.
int accountLevel(const std::string& name) {
    const QVFapp* app = QVFapp::Instance();
    if (!app) return -1;
    // Both lists are walked by index until GetUser returns false. The users list comes first, so
    // its level counts if a name is in both.
    for (std::int32_t list : {UsersList, AdminsList}) {
        std::string found;
        std::int32_t level = 0;
        for (std::int32_t i = 0; app->GetUser(list, i, found, &level); ++i)
            if (found == name) return level;
    }
    return -1;
}

}  // namespace

bool QVF_HTTP_HTML_AccessControl::IsValidUserName(const std::string& name) {
    if (name.empty() || name.size() > kUserNameMax) return false;
    // Taken as unsigned char because isalnum is undefined for negative values, which bytes above
    // 127 would give where char is signed.
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != ' ' && c != '.' && c != '_' && c != '-') return false;
    return true;
}

int QVF_HTTP_HTML_AccessControl::Serve(HttpRequest& request) {
    SetScript(kScript);
    std::string alert;
    // Runs before the page is drawn, so that the account lists and checkboxes already show the
    // change.
    if (const int result = action(request, alert); result != kHttpSend) return result;
    page(request);
    Printf("%s", alert.c_str());
    Printf("</div>\r\n</body>\r\n");
    EndHtml();
    return kHttpSend;
}

int QVF_HTTP_HTML_AccessControl::action(HttpRequest& request, std::string& alert) {
    QVFapp* app = QVFapp::Instance();
    const char* path = request.path;
    if (startsWith(path, "/access_remove_user?")) {
        const std::string user = request.GetText("user", "", true);
        // An unknown name gives -1, which passes the level test but deletes nothing, and the page
        // is simply shown again. With access level 2, a request to remove a level 3 account is
        // refused.
        const int level = accountLevel(user);
        // Only accounts up to one's own level are offered, and only those may go.
        if (level > request.accessLevel) return kHttpUnauthorized;
        if (app && level >= 0) app->DeleteUser(user);
    } else if (startsWith(path, "/access_authenticate?")) {
        const int level = request.GetInt("level", 1);
        // The range is tested before the level is turned into a name and narrowed to eight bits
        // below.
        if (level < kHttpAnonymous || level > kHttpDeveloper) {
            log("access: no level %s%d", "", level);
            return kHttpSend;
        }
        if (request.accessLevel < level) return kHttpUnauthorized;
        CurrentLogin login;
        login.name = HttpLevelName(level);
        login.level = static_cast<std::int8_t>(level);
        login.webLogin = true;
        login.loginTime = static_cast<std::int32_t>(std::time(nullptr));
        if (app) app->SetCurrentLogin(login);
    } else if (startsWith(path, "/access_create_user?")) {
        const int level = request.GetInt("level", 1);
        const std::string user = request.GetText("user", "", true);
        // The level comes from the URL, so it is tested here whatever buttons the page had
        // enabled.
        if (request.accessLevel < level) return kHttpUnauthorized;
        // Levels above 3 belong to the administrators list, and this branch adds to the users list
        // only. A refused name leaves a log line but no alert on the page.
        if (level < kHttpUser || level > kHighestUserLevel || !IsValidUserName(user)) {
            log("access: account '%s' of level %d refused", user.c_str(), level);
            return kHttpSend;
        }
        // The name serves for all three texts, the initial password among them. Any nonzero result
        // is reported as an existing user.
        if (app && app->AddUser(UsersList, user, user, user, level) != 0) alert = kExistsAlert;
    } else if (startsWith(path, "/access_toggle_html_auth") || startsWith(path, "/access_toggle_xml_auth")) {
        if (request.accessLevel < kToggleLevel) return kHttpUnauthorized;
        const bool html = startsWith(path, "/access_toggle_html_auth");
        // A switch the program does not declare is left out silently. Otherwise 0 becomes 1 and
        // any other value becomes 0.
        if (QVFparm* parm = authenticationSwitch(html ? kHttpSwitch : kXmlSwitch))
            parm->SetValue(parm->Value() == 0 ? 1 : 0, true);
    }
    return kHttpSend;
}

void QVF_HTTP_HTML_AccessControl::page(const HttpRequest& request) {
    const int level = request.accessLevel;
    Container("root", "fluid");
    std::string brand = "Access control configuration";
    if (level != 0)
        brand += " - Logged as: " + monitordoc::HtmlText(request.userName) + " (" + HttpLevelName(level) + ")";
    Navbar(brand.c_str(), nullptr, nullptr);
    Navbar(nullptr);
    // Without a login only the title bar is drawn; Serve still adds the closing tags.
    if (level == 0) return;

    const QVFapp* app = QVFapp::Instance();
    const CurrentLogin login = app ? app->GetCurrentLogin() : CurrentLogin{};
    // Only greys out a button in the browser; action makes its own level tests.
    auto disabled = [&](int needed) { return level < needed ? "disabled" : ""; };
    auto tablePanel = [&](const char* title) {
        Printf("<div class=\"panel panel-default\">\r\n");
        Printf("<div class=\"panel-heading\">");
        Printf("&nbsp;%s</div>\r\n", title);
        Printf("<table class=\"table\">\r\n");
    };

    Printf("<div class=\"row\">\r\n");
    Printf("<div class=\"col-xs-3\">\r\n");
    tablePanel("Machine side authentication");
    const std::string machine = login.name.empty()
                                    ? std::string("No user logged in")
                                    : monitordoc::HtmlText(login.name) + " (" + HttpLevelName(login.level) + ")";
    Printf("<tr><td class=\"text-center\"><strong>%s</strong></td></tr>", machine.c_str());
    static constexpr struct {
        const char* text;
        int level;
    } kAuthenticate[] = {{"Machine logout", 0},
                         {"Authenticate as User", 1},
                         {"Authenticate as PowerUser", 2},
                         {"Authenticate as Administrator", 3},
                         {"Authenticate as QV-Administrator", 4}};
    // Logout has level 0 but asks for 1. A requester of level 2 gets logout, User and PowerUser
    // enabled, and the two administrator buttons disabled.
    for (const auto& b : kAuthenticate)
        Printf("<tr><td><input type=\"button\" class=\"form-control btn-default\" value=\"%s\" "
               "onclick=\"window.location.href='access_authenticate?level=%d';\" %s></td></tr>\r\n",
               b.text, b.level, disabled(b.level == 0 ? 1 : b.level));
    Printf("</table>\r\n</div>\r\n");

    tablePanel("Users management");
    // The calls use single quotes because they are printed inside a double-quoted onclick
    // attribute.
    static constexpr struct {
        const char* text;
        const char* call;
        int level;
    } kCreate[] = {{"Create User", "AddAccount('user', '1');", 1},
                   {"Create PowerUser", "AddAccount('poweruser', '2');", 2},
                   {"Create Administrator", "AddAccount('admin', '3');", 3}};
    for (const auto& b : kCreate)
        Printf("<tr><td><input type=\"button\" class=\"form-control btn-default\" value=\"%s\" onclick=\"%s\" "
               "%s></td></tr>\r\n",
               b.text, b.call, disabled(b.level));
    Printf("</table>\r\n</div>\r\n");

    // A tick means that authentication is off. Clicking does not send the box's state: it loads
    // the toggle URL, which flips whatever is stored.
    Panel("Options");
    Printf("&nbsp;&nbsp;<input type='checkbox' %s name='QVF.DisableHTMLAuthentication' "
           "onclick=\"window.location.href='access_toggle_html_auth';\">&nbsp; Disable HTTP/HTML authentication</td>"
           "<br>\r\n",
           switchSet(kHttpSwitch) ? "checked" : "");
    Printf("&nbsp;&nbsp;<input type='checkbox' %s name='QVF.DisableXMLAuthentication' "
           "onclick=\"window.location.href='access_toggle_xml_auth';\">&nbsp; Disable HTTP/XML authentication</td>"
           "<br>\r\n",
           switchSet(kXmlSwitch) ? "checked" : "");
    Printf("</div>\r\n");
    Printf("</div>\r\n");

    Printf("<div class=\"col-xs-9\">\r\n");
    // One panel for each level up to the requester's own. At level 4, panels 1 to 3 read the users
    // list and panel 4 the administrators list.
    for (int k = 1; k <= level && k <= kHttpDeveloper; ++k) {
        Printf("<div class=\"panel panel-default\">\r\n<div class=\"panel-heading\"><span class=\"glyphicon "
               "glyphicon-user\"></span>&nbsp;%s</div>\r\n<table class=\"table table-bordered\">\r\n",
               HttpLevelName(k));
        Printf("<tr>\r\n");
        const std::int32_t list = k <= kHighestUserLevel ? UsersList : AdminsList;
        int cells = 0;
        std::string name;
        // Hides the function of the same name inside this loop.
        std::int32_t accountLevel = 0;
        for (std::int32_t i = 0; app && app->GetUser(list, i, name, &accountLevel); ++i) {
            // A list holds several levels, so it is walked again for each panel and the other
            // levels are passed over.
            if (accountLevel != k) continue;
            const std::string shown = monitordoc::HtmlText(name);
            Printf("<td width=\"20%%\"><span class=\"glyphicon glyphicon-remove-circle\" onclick=\"RemoveUser('%s')\">"
                   "</span>&nbsp;%s</td>\r\n",
                   shown.c_str(), shown.c_str());
            // Five cells of 20% fill a row: seven accounts give a row of five and a row of two.
            if (++cells % 5 == 0) Printf("</tr><tr>\r\n");
        }
        Printf("</tr>\r\n");
        Printf("</table>\r\n</div>\r\n");
    }
    Printf("</div>\r\n");
    Printf("</div>\r\n");
    Printf("</div>\r\n");
}
