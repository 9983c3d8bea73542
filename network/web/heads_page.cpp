#include "network/web/heads_page.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "app/data/ink_names.h"
#include "app/head_records.h"
#include "frameworklib/core/system/text_utils.h"
#include "network/machine_web/machine_data.h"
#include "network/web/html_text.h"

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
    std::lock_guard lock(InstalledHeadList.mutex);
    std::set<const HeadRecord*> installed;
    TablePanel("Currently installed heads", "ok");
    Printf("<tr><th>Col.</th><th>Row</th><th>Serial</th><th>Installed</th><th>Color</th><th>Ink used</th></tr>\r\n");
    const int rows = std::clamp(InstalledHeadList.rows, 0, 8);
    for (int column = 0; column < 8; ++column)
        for (int row = 0; row < rows; ++row) {
            const HeadRecord* h = InstalledHeadList.atPosition[column][row];
            if (!h || h->serialText[0] == 0) continue;
            installed.insert(h);
            const ColumnInk& ink = ColumnInks[column];
            Printf("<tr><td>%d</td><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\r\n", column + 1,
                   row + 1, HtmlText(machineweb::Text(h->serialText)).c_str(), date(h->firstSeen),
                   colourCell(ink.colourIndex).c_str(), HtmlText(machineweb::Text(ink.inkName)).c_str());
        }
    TablePanel(nullptr);
    Printf("</div>\r\n<div class=\"col-sm-6\">\r\n");
    TablePanel("Uninstalled heads", "remove");
    Printf("<tr><th>#</th><th>Serial</th><th>Installed</th><th>Uninstalled</th><th>Color</th><th>Ink used</th></tr>\r\n");
    int n = 0;
    for (const HeadRecord& h : InstalledHeadList.records) {
        if (installed.count(&h)) continue;
        const std::string code = machineweb::Text(h.waveformCode[0]);
        const std::size_t hash = code.find('#');
        int colour = hash == std::string::npos ? 0 : std::atoi(code.c_str() + hash + 1);
        if (colour < 0 || colour >= kColourCodes) colour = 0;
        std::string uninstalled = date(h.lastSeen);
        Printf("<tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\r\n", ++n,
               HtmlText(machineweb::Text(h.serialText)).c_str(), date(h.firstSeen), uninstalled.c_str(),
               colourCell(colour).c_str(), HtmlText(code.substr(0, hash)).c_str());
    }
    TablePanel(nullptr);
    Printf("</div>\r\n</div>\r\n");
    Container(nullptr);
    EndHtml();
    return kHttpSend;
}
