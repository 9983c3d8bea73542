/*
 * Shows the process data of one field-bus device as a page of cells and as a JSON document that
 * refreshes them. Both run the same MapWalk over the device's map, so a field gets the same column
 * and row number in each and its value finds its cell. The page also changes the device's log
 * level and trace flags; the document changes nothing. Each handler holds its MachineUse to the
 * end, because device, node and map are read while the answer is being written.
 */
#include "network/web/pdo_monitor_pages.h"

#include <cstring>
#include <string>

#include "automation/acc_dev.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/ui/monitors/monitor_document.h"
#include "machine/machine_use.h"
#include "network/machine_web/machine_data.h"

namespace {

constexpr int kMaxLogLevel = 5;
constexpr int kWordBits = 64;

// The eight codes after the title code. The title code itself is excluded, and run() has to test
// for it first.
bool isReceive(int code) { return code > qvfdrv::kMapTitle && code <= qvfdrv::kMapTitle + 8; }
// The eight codes from kMapOutputPdo on.
bool isTransmit(int code) { return code > qvfdrv::kMapOutputPdo - 1 && code <= qvfdrv::kMapOutputPdo + 7; }

// The value of a field of width bits at offset of the word; fields past the word's end read 0.
std::uint64_t fieldBits(std::uint64_t word, int offset, int width) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so this test must come before the
    // shift.
    if (offset >= kWordBits) return 0;
    const std::uint64_t shifted = word >> offset;
    // The mask has the same limit, so a full-width field skips it. Word 0xAB12 with offset 8 and
    // width 8 gives 0xAB, which is 171.
    return width >= kWordBits ? shifted : shifted & ((1ull << width) - 1);
}

// The value text of a field wider than one bit.
std::string fieldText(int code, std::uint64_t v) {
    char text[32];
    // A negative code means a signed field of that width: bits 0xFFFE print as -2 under code -16
    // and as 65534 under code 16. The casts narrow the value first so that its top bit becomes the
    // sign. Codes without a case print the bits as a long long, with no sign extension.
    switch (code) {
    case -32: std::snprintf(text, sizeof text, "%d", static_cast<std::int32_t>(static_cast<std::uint32_t>(v))); break;
    case -16: std::snprintf(text, sizeof text, "%d", static_cast<std::int16_t>(static_cast<std::uint16_t>(v))); break;
    case -8: std::snprintf(text, sizeof text, "%d", static_cast<std::int8_t>(static_cast<std::uint8_t>(v))); break;
    default: std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
    }
    return text;
}

// One step of the walk of a process-image map, shared by the page and its document.
struct MapWalk {
    const QVFdrv& device;
    // column counts the sections from 1, row counts the entries of a section with its title as 1,
    // and offset is the bit position of the next field within word. The callbacks read these while
    // run() is working, so they must refer to the same object.
    int column = 0, row = 0, offset = 0;
    std::uint64_t word = 0;

    // Goes through the map up to the entry of kind 0; a null map does nothing. An entry is a
    // section title, a PDO word, or a field whose code gives its width in bits. The state is
    // updated before each callback, so the callback sees the position of its own entry. A positive
    // width must not equal a title or PDO code, since those are tested first.
    template <class Section, class Pdo, class Field>
    void run(const IO_MAP_ROW* map, Section section, Pdo pdo, Field field) {
        for (const IO_MAP_ROW* r = map; r && r->kind != 0; ++r) {
            const int code = r->kind;
            if (code == qvfdrv::kMapTitle) {
                ++column;
                row = 1;
                section(static_cast<const char*>(r->pointer));
            } else if (isReceive(code) || isTransmit(code)) {
                // The fields that follow are cut out of this word, from bit 0 upwards, until the
                // next PDO entry replaces it.
                word = PdoMonitorWord(device, code);
                offset = 0;
                // Both directions are numbered from 1: code 101 shows as RX1 and code 111 as TX1.
                pdo(isReceive(code) ? "RX" : "TX", isReceive(code) ? code - qvfdrv::kMapTitle : code - 110);
            } else {
                const int width = code < 0 ? -code : code;
                // A field without a name is a gap: it is not reported but still uses its bits and
                // its row. After a PDO in row 2, fields of 8, 4 (unnamed) and 1 bits start at bits
                // 0, 8 and 12 and take rows 3, 4 and 5, and row 4 has no cell.
                if (r->pointer) field(static_cast<const char*>(r->pointer), code, width, fieldBits(word, offset, width));
                offset += width;
            }
            ++row;
        }
    }
};

}  // namespace

QVFdrv* PdoMonitorDevice(int id) {
    QVFauto* automation = QVFauto::Instance();
    // The id comes from the request, so both ends are checked before the device list is used.
    if (!automation || id < 0 || id >= automation->DeviceCount()) return nullptr;
    return automation->GetDevice(id);
}

std::uint64_t PdoMonitorWord(const QVFdrv& device, int code) {
    const ACC_DEV* node = device.node;
    if (!node) return 0;
    machineweb::hooks::ReadingMachine();
    // The values the loop published after its last cycle, never the images it is writing.
    if (isReceive(code)) {
        const int n = code - qvfdrv::kMapInputPdo;
        return n < node->rxCount ? node->ShownInput(n) : 0;
    }
    // Every code that is not a receive entry arrives here, so n can be negative; such a code reads
    // 0, as does one beyond the node's count.
    const int n = code - qvfdrv::kMapOutputPdo;
    return n >= 0 && n < node->txCount ? node->ShownOutput(n) : 0;
}

int QVF_HTTP_HTML_PDOmonitor::Serve(HttpRequest& request) {
    const int id = request.GetInt("id", 0);
    // -1 stands for an absent log_level and leaves the level as it is.
    const int logLevel = request.GetInt("log_level", -1);
    const char* toggle = request.GetText("toggle", "");
    // The device is the machine's: read while the machine is lent to the request (none once it stops).
    const MachineUse use(machineweb::kWebMachineUser);
    QVFdrv* device = use ? PdoMonitorDevice(id) : nullptr;
    // Out of range: the empty page, nothing changed.
    if (!device || logLevel < -1 || logLevel > kMaxLogLevel) {
        EndHtml();
        return kHttpSend;
    }
    if (logLevel >= 0) device->debugFlags = static_cast<std::uint8_t>(logLevel);
    // Only the first letter of toggle is compared. The flags flip before the page is drawn, so the
    // buttons below show the new state.
    if (ACC_DEV* node = device->node) {
        if (toggle[0] == 'r') node->traceReceived = node->traceReceived ? 0 : 1;
        if (toggle[0] == 't') node->traceSent = node->traceSent ? 0 : 1;
    }
    int columns = 0, rows = 0;
    const IO_MAP_ROW* map = device->GetIoMap(&columns, &rows);
    const std::string name = monitordoc::HtmlText(device->name);
    if (map) {
        const QVFapp* app = QVFapp::Instance();
        SetDocType(kHead);
        const std::string title = "PDOmonitor: " + name + " (" + (app ? app->ModuleName() : std::string()) + ")";
        SetTitle(title.c_str());
        const ACC_DEV* node = device->node;
        const int level = device->debugFlags;
        Printf("<table width='100%%' style='background-color:#000000; padding:1px;'>\r\n");
        Printf("<tr>\r\n");
        Printf("<td id='dev-name' style='color:white;'>%s</td>\r\n", name.c_str());
        Printf("<td width=100%%></td>\r\n");
        // LOG is lit for every level but 0 and a click sets 0. The numbered buttons light only for
        // their own level, so at level 3 both LOG and 3 are on.
        Printf("<td class='%s' onclick='location.replace(\"pdo_monitor?id=%d&log_level=0\")'>&nbsp;LOG&nbsp;</td>\r\n",
               level != 0 ? "on" : "off", id);
        for (int l = 1; l <= kMaxLogLevel; ++l)
            Printf("<td class='%s' onclick='location.replace(\"pdo_monitor?id=%d&log_level=%d\")'>&nbsp;%d&nbsp;</td>\r\n",
                   level == l ? "on" : "off", id, l, l);
        Printf("<td class='%s' onclick='location.replace(\"pdo_monitor?id=%d&toggle=tx\")'>&nbsp;TX&nbsp;</td>\r\n",
               node && node->traceSent ? "on" : "off", id);
        Printf("<td class='%s' onclick='location.replace(\"pdo_monitor?id=%d&toggle=rx\")'>&nbsp;RX&nbsp;</td>\r\n",
               node && node->traceReceived ? "on" : "off", id);
        Printf("</tr>\r\n");
        Printf("</table>\r\n");
        Printf("<table><tr>\r\n");
        MapWalk walk{*device};
        walk.run(
            map,
            [&](const char* title) {
                // A new section first closes the table of the one before it and adds a thin white
                // divider. The last section has no successor and is closed after the walk.
                if (walk.column > 1) {
                    Printf("</tbody></table></td>\r\n");
                    Printf("<td style='background-color: white; padding:0; border: none;' width='1px'></td>\r\n");
                }
                Printf("<td style='vertical-align:top;'><table width='180px'><tbody>\r\n");
                Printf("<tr><td class='left' colspan=3>%s</td></tr>", monitordoc::HtmlText(title ? title : "").c_str());
            },
            [&](const char* kind, int n) {
                Printf("<tr><td id=c%dr%d class='left' colspan=3>%s%d: 0x%016llX</td></tr>\r\n", walk.column, walk.row,
                       kind, n, static_cast<unsigned long long>(walk.word));
            },
            [&](const char* field, int code, int width, std::uint64_t v) {
                const std::string label = monitordoc::HtmlText(field);
                // A single bit is drawn as a filled or hollow circle, with its position in the
                // word beside it. The id sits on the value cell, the one the script overwrites.
                if (width == 1)
                    Printf("<tr><td class='item'>%s</td><td class='bit' id=c%dr%d width='15px'>%s</td><td "
                           "width='65px'>bit %d</td></tr>\r\n",
                           label.c_str(), walk.column, walk.row, v ? "&#x2B24" : "&#x25EF", walk.offset);
                else
                    Printf("<tr><td class='item'>%s</td><td colspan=2 id=c%dr%d width='80px'>%s</td></tr>\r\n",
                           label.c_str(), walk.column, walk.row, fieldText(code, v).c_str());
            });
    }
    Printf("</tbody></table></td>\r\n");
    Printf("</tr></table></body>");
    // Only the id goes into the polled address. The log level and toggle stay out, so polling does
    // not repeat them.
    Script(kBitsUpdate, "$(document).ready(updatePage('json/pdo_monitor?id=" + std::to_string(id) + "'));");
    EndHtml();
    return kHttpSend;
}

int QVF_HTTP_JSON_PDOmonitorData::Serve(HttpRequest& request) {
    const MachineUse use(machineweb::kWebMachineUser);
    QVFdrv* device = use ? PdoMonitorDevice(request.GetInt("id", 0)) : nullptr;
    const IO_MAP_ROW* map = device ? device->GetIoMap(nullptr, nullptr) : nullptr;
    // A machine that is not available, an unknown device and a device without a map all get the
    // same empty page.
    if (!map) {
        EndHtml();
        return kHttpSend;
    }
    BeginResponse("application/json");
    OpenObject("PDOmonitorData");
    OpenArray("bits");
    // Separators go before every written item but the first, so the array stays JSON whatever the map holds.
    bool first = true;
    // The value is placed between quotes as it comes, so text from the map must pass through
    // JsonText() first. The id has the same form as the cell ids of the page.
    auto item = [&](int column, int row, const std::string& value) {
        Printf("%s{ \"id\" : \"c%dr%d\", \"val\" : \"%s\" }", first ? "" : ",\r\n", column, row, value.c_str());
        first = false;
    };
    MapWalk walk{*device};
    walk.run(
        map, [&](const char* title) { item(walk.column, 1, monitordoc::JsonText(title ? title : "")); },
        [&](const char* kind, int n) {
            char text[48];
            std::snprintf(text, sizeof text, "%s%d: 0x%016llX", kind, n, static_cast<unsigned long long>(walk.word));
            item(walk.column, walk.row, text);
        },
        [&](const char*, int code, int width, std::uint64_t v) {
            // The same two circles as on the page, here as JSON escapes. The doubled backslash
            // keeps the escape in the output for the browser to decode.
            item(walk.column, walk.row, width == 1 ? (v ? "\\u2B24" : "\\u25EF") : fieldText(code, v));
        });
    CloseElement();
    CloseElement();
    return kHttpSend;
}
