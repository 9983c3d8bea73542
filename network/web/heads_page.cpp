/*
 * Builds the printhead history page as two tables side by side, both filled from one
 * ReadHeadsHistory result. Installed heads take their colour and ink from the ColumnInks entry of
 * their column, so they show what that column holds now; removed heads carry colour and ink in
 * their own record. Serial numbers and ink names pass through HtmlText before they reach the page.
 */
#include "network/web/heads_page.h"

#include <string>

#include "app/data/head_records.h"
#include "frameworklib/core/system/text_utils.h"
#include "network/machine_web/machine_data.h"
#include "network/web/html_text.h"
#include "state/ink_names.h"

namespace {

std::string colourCell(int colourIndex) {
    return "<span class=\"glyphicon glyphicon-tint\" style=\"color:" + std::string(machineweb::ColourHtml(colourIndex)) +
           "\"></span>&nbsp;" + ColourName(colourIndex);
}

const char* date(std::int64_t seconds) { return FormatDateTime(nullptr, DT_DATE, seconds, 0); }

}  // namespace

int QVF_HTTP_HTML_Heads::Serve(HttpRequest&) {
    Container("root", "fluid");
    Navbar("Printheads History", "th", nullptr);
    Navbar(nullptr);
    Printf("<div class=\"row\">\r\n<div class=\"col-sm-6\">\r\n");
    const machineweb::HeadsHistory history = machineweb::ReadHeadsHistory();
    TablePanel("Currently installed heads", "ok");
    Printf("<tr><th>Col.</th><th>Row</th><th>Serial</th><th>Installed</th><th>Color</th><th>Ink used</th></tr>\r\n");
    for (const auto& h : history.installed) {
        // The column serves as an index into ColumnInks and so must lie within it; column and row
        // count from 0 and are shown from 1.
        const ColumnInk& ink = ColumnInks[h.column];
        Printf("<tr><td>%d</td><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\r\n", h.column + 1,
               h.row + 1, HtmlText(h.serial).c_str(), date(h.installed), colourCell(ink.colourIndex).c_str(),
               HtmlText(machineweb::Text(ink.inkName)).c_str());
    }
    TablePanel(nullptr);
    Printf("</div>\r\n<div class=\"col-sm-6\">\r\n");
    TablePanel("Uninstalled heads", "remove");
    Printf("<tr><th>#</th><th>Serial</th><th>Installed</th><th>Uninstalled</th><th>Color</th><th>Ink used</th></tr>\r\n");
    int n = 0;
    for (const auto& h : history.removed) {
        // The first date is copied into a string because date() is called again for the same row,
        // and the pointer from the first call need not survive the second.
        const std::string installed = date(h.installed);
        Printf("<tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\r\n", ++n,
               HtmlText(h.serial).c_str(), installed.c_str(), date(h.removed), colourCell(h.colourIndex).c_str(),
               HtmlText(h.ink).c_str());
    }
    TablePanel(nullptr);
    Printf("</div>\r\n</div>\r\n");
    Container(nullptr);
    EndHtml();
    return kHttpSend;
}
