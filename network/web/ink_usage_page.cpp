/*
 * Shows ink consumption per ink and, on the same handler, accepts a new ink part number. A request
 * with the set prefix first stores the value, then falls through to the normal page, so the answer
 * already reads the parameters after the change. The page holds two tables made by the same
 * lambdas: inks loaded on the eight channels, in channel order, and inks on no channel. Each table
 * adds up its own totals while its rows are written.
 */
#include "network/web/ink_usage_page.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/data/head_records.h"
#include "network/machine_web/machine_data.h"
#include "network/web/html_text.h"
#include "state/ink_names.h"

namespace {

constexpr const char* kSetPrefix = "/inkusage_setpn?";
constexpr int kChannels = 8;
constexpr const char* kPartNumberFormat = "InkSet.Color%d.InkPartNumber";

// The prompt starts with the old number; cancelling it or leaving the value unchanged sends no
// request. encodeURIComponent keeps characters such as & or = in the entry from splitting the
// query.
constexpr const char* kScript =
    "function GetPN(name, parm, old) {\r\n"
    "  var v = prompt('Enter ink part/number for ' + name, old);\r\n"
    "  if (v != null && v != old) window.location = 'inkusage_setpn?' + parm + '=' + encodeURIComponent(v);\r\n"
    "}\r\n";

// Channels count from 0 here and from 1 in the parameter name: channel 0 gives
// "InkSet.Color1.InkPartNumber".
std::string partNumberParameter(int channel) {
    char name[48];
    std::snprintf(name, sizeof name, kPartNumberFormat, channel + 1);
    return name;
}

// Only a channel's part number may be set here: the page is open to level 1.
bool isPartNumberParameter(const char* name) {
    // The name must equal one of the eight generated names exactly; a prefix or a different
    // spelling does not pass.
    for (int c = 0; c < kChannels; ++c)
        if (partNumberParameter(c) == name) return true;
    return false;
}

// Totals of one table: the number of cleanings by strength (soft, normal, strong) and the ink
// amounts, still in the unit of the records.
struct Sums {
    double cleanings[3] = {};
    double toPrint = 0, toClean = 0;
};

}  // namespace

int QVF_HTTP_HTML_InkUsage::Serve(HttpRequest& request) {
    if (std::strncmp(request.path, kSetPrefix, std::strlen(kSetPrefix)) == 0 && request.argumentCount > 0) {
        // Only the first argument is considered. A refused name or value is logged, and the page
        // is served all the same.
        const HttpArgument& a = request.arguments[0];
        const char* name = a.name ? a.name : "";
        if (!isPartNumberParameter(name))
            machineweb::LogLine("inkusage_setpn: '%.64s' is no ink part number, not set", name);
        else if (!machineweb::SetParmFromText(name, a.value ? a.value : ""))
            machineweb::LogLine("inkusage_setpn: %s refused '%.64s'", name, a.value ? a.value : "");
    }

    const std::vector<InkUsageRecord> usage = machineweb::InkUsage();
    float perCleaning[3];
    for (int k = 0; k < 3; ++k) perCleaning[k] = machineweb::InkPerCleaning(k);

    SetScript(kScript);
    Container("root", "fluid");
    Navbar("Ink Usage", "tint", nullptr);
    if (request.accessLevel >= kHttpDeveloper)
        Printf("<a class=\"btn btn-default\" href=\"wfedit\"><span class=\"glyphicon glyphicon-pencil\"></span> "
               "Waveform editor</a>\r\n");
    Navbar(nullptr);

    // Writes one table row and adds it to the sums. Cleaning ink is the count of each strength
    // times its amount per cleaning: 2 soft at 10 and 1 normal at 20 give 40. With 960 printed,
    // the row shows 0.960, 0.040 and 1.000 litres, since amounts are divided by 1000 only for
    // display.
    auto row = [&](const InkUsageRecord& r, int channel, Sums& sums) {
        const double counts[3] = {static_cast<double>(r.Soft), static_cast<double>(r.Normal),
                                  static_cast<double>(r.Strong)};
        double toClean = 0;
        for (int k = 0; k < 3; ++k) {
            toClean += counts[k] * perCleaning[k];
            sums.cleanings[k] += counts[k];
        }
        sums.toPrint += r.ToPrint;
        sums.toClean += toClean;
        std::string type;
        const std::string name = machineweb::Text(r.Name);
        // A channel of -1 marks an unloaded ink: it has no part number parameter, so its name
        // appears as plain text without the link.
        if (channel >= 0) {
            const std::string parameter = partNumberParameter(channel);
            const std::string partNumber = machineweb::ParmText(parameter.c_str());
            // The script strings hold no double quote or ampersand: safe inside the attribute as they are.
            type = "<a href=\"#\" onclick=\"GetPN(" + ScriptString(name) + ", '" + parameter + "', " +
                   ScriptString(partNumber) + "); return false;\">" +
                   HtmlText(machineweb::Text(ColumnInks[channel].inkName));
            if (!partNumber.empty()) type += " (PN: " + HtmlText(partNumber) + ")";
            type += "</a>";
        } else {
            type = HtmlText(name);
        }
        Printf("<tr><td><span class=\"glyphicon glyphicon-tint\" style=\"color:%s\"></span>&nbsp;%s</td><td>%s</td>"
               "<td>%u</td><td>%u</td><td>%u</td><td>%.3f</td><td>%.3f</td><td>%.3f</td></tr>\r\n",
               machineweb::ColourHtml(r.Color), ColourName(r.Color), type.c_str(), r.Soft, r.Normal, r.Strong,
               r.ToPrint / 1000.0, toClean / 1000.0, (r.ToPrint + toClean) / 1000.0);
    };
    auto table = [&](const char* title, bool loaded) {
        TablePanel(title, loaded ? "ok" : "remove");
        Printf("<tr><th colspan=\"2\">Ink</th><th colspan=\"3\">Cleanings</th><th colspan=\"3\">Ink used (liters)</th></tr>\r\n"
               "<tr><th>Color</th><th>Type</th><th>Soft</th><th>Normal</th><th>Strong</th>"
               "<th>To print</th><th>To clean</th><th>Total</th></tr>\r\n");
        Sums sums;
        if (loaded) {
            // Records hold the channel from 1, with 0 for unloaded. The outer loop puts the rows
            // in channel order, the break takes the first record of a channel, and a channel
            // without a record gets no row.
            for (int c = 0; c < kChannels; ++c)
                for (const InkUsageRecord& r : usage)
                    if (r.Channel == c + 1) {
                        row(r, c, sums);
                        break;
                    }
        } else {
            for (const InkUsageRecord& r : usage)
                if (r.Channel == 0) row(r, -1, sums);
        }
        Printf("<tr><th colspan=\"2\">Totals</th><th>%.0f</th><th>%.0f</th><th>%.0f</th><th>%.3f</th><th>%.3f</th>"
               "<th>%.3f</th></tr>\r\n",
               sums.cleanings[0], sums.cleanings[1], sums.cleanings[2], sums.toPrint / 1000.0, sums.toClean / 1000.0,
               (sums.toPrint + sums.toClean) / 1000.0);
        TablePanel(nullptr);
    };
    table("Currently loaded inks", true);
    table("Unloaded inks", false);
    Container(nullptr);
    EndHtml();
    return kHttpSend;
}
