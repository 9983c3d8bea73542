/*
 * Builds the navigation page from constant link tables and serves the status page straight from a
 * web file. Each table becomes one panel. A panel's own flag and entryShown() for its rows are
 * evaluated on every request, so a changed parameter, machine type or log file shows at the next
 * load of the menu. The links open in the frame named "formframe".
 */
#include "network/web/machine_menu_page.h"

#include <sys/stat.h>

#include <cstring>

#include "app/data/env_log.h"
#include "app/parameters/machine_type.h"
#include "network/machine_web/machine_data.h"

namespace {

constexpr int kDryerProgramMachine = 6;

// A new condition also needs a case in entryShown(); without one its entries fall through to the
// final return and stay hidden.
enum class Shown { Always, EventsEnabled, EnvironmentLogged };

// A null link is what makes a row blank; the label is not looked at then. Label and link are
// printed without HTML escaping, so they must be plain constants.
struct MenuEntry {
    const char* label;  // " ": a blank row
    const char* link;
    Shown shown;
};

constexpr MenuEntry kPrinterEntries[] = {
    {"Info", "info.html", Shown::Always},
    {"Status", "status", Shown::Always},
    {"Printed job list", "pjlist", Shown::Always},
    {"Events", "eventlog", Shown::EventsEnabled},
    {" ", nullptr, Shown::Always},
    {"Inks", "inkusage", Shown::Always},
    {"Environment", "envgraph.html", Shown::EnvironmentLogged},
    {"Printheads", "heads", Shown::Always},
    {" ", nullptr, Shown::Always},
    {"Logs", "log.html", Shown::Always},
    {"Parameters", "parameters", Shown::Always},
    {" ", nullptr, Shown::Always},
    {"Access control", "access", Shown::Always},
};
constexpr MenuEntry kVluxtorEntries[] = {
    {"Info", "vluxtor/info.html", Shown::Always},
    {" ", nullptr, Shown::Always},
    {"Logs", "vluxtor/log.html", Shown::Always},
    {"Parameters", "vluxtor/parameters", Shown::Always},
};
constexpr MenuEntry kCalorAEntries[] = {
    {"Info", "calora/info.html", Shown::Always},
    {" ", nullptr, Shown::Always},
    {"Logs", "calora/log.html", Shown::Always},
    {"Parameters", "calora/parameters", Shown::Always},
    {" ", nullptr, Shown::Always},
    {"Access control", "calora/access", Shown::Always},
};

// Evaluated for each row while the page is written; the result is not kept.
bool entryShown(Shown shown) {
    struct stat st {};
    switch (shown) {
        case Shown::Always: return true;
        // The parameter disables the list, so the entry appears when it is 0.
        case Shown::EventsEnabled: return machineweb::ParmInt("Settings.DisablePrintjobList") == 0;
        // stat() returns 0 when the file can be found, so the link appears once there is a log to
        // draw.
        case Shown::EnvironmentLogged: return ::stat(envlog::kFile, &st) == 0;
    }
    return false;
}

}  // namespace

int QVF_HTTP_HTML_MainMenu::Serve(HttpRequest&) {
    struct Group {
        const char* label;
        const char* icon;
        const MenuEntry* entries;
        std::size_t count;
        bool shown;
    };
    // Built inside the call because the last two flags depend on the current parameter and machine
    // type; the entry tables themselves are constant.
    const Group groups[] = {
        {"Printer", "print", kPrinterEntries, std::size(kPrinterEntries), true},
        {"Vluxtor", "picture", kVluxtorEntries, std::size(kVluxtorEntries),
         machineweb::ParmInt("Devices.Enable.Vluxtor") != 0},
        {"CalorA", "fire", kCalorAEntries, std::size(kCalorAEntries), GetMachineType() == kDryerProgramMachine},
    };
    Container("root", "fluid");
    Printf("<img src=\"QV-Logo.png\" class=\"img-responsive\" alt=\"QV\">\r\n");
    for (const Group& g : groups) {
        if (!g.shown) continue;
        Printf("<div class=\"panel panel-default\">\r\n<div class=\"panel-heading\">"
               "<span class=\"glyphicon glyphicon-%s\"></span>&nbsp;%s</div>\r\n<table class=\"table\">\r\n",
               g.icon, g.label);
        for (std::size_t i = 0; i < g.count; ++i) {
            const MenuEntry& e = g.entries[i];
            // Only the hidden row drops out. The blank rows around it stay, so with events
            // disabled "Printed job list" is followed directly by the gap before "Inks".
            if (!entryShown(e.shown)) continue;
            if (!e.link)
                Printf("<tr><td class=\"text-center\">&nbsp;</td></tr>\r\n");
            else
                Printf("<tr><td class=\"text-center\"><a href=\"%s\" target=\"formframe\"><strong>%s</strong></a>"
                       "</td></tr>\r\n",
                       e.link, e.label);
        }
        Printf("</table>\r\n</div>\r\n");
    }
    Container(nullptr);
    EndHtml();
    return kHttpSend;
}

int QVF_HTTP_HTML_Printer_Status::Serve(HttpRequest&) {
    SetBodyFromFile(LoadWebFile("status.html"));
    return kHttpSend;
}
