/*
 * Turns the head list into ready-made text rows once per visit and shows a window of them that
 * follows the scroll bar. OnShow lets BuildRows read the list under its mutex and gives the row
 * count to the scroll bar. Update(false) then copies the rows from the scroll position on into the
 * label widgets, and OnCommand repeats that when the bar's command arrives with down false. The
 * rows are a snapshot: a head that changes while the page is open shows up at the next OnShow.
 * Texts separate their columns with '|', in step with the stops of the row's kind.
 */
#include "pages/info_installed_heads_page.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "app/data/head_list.h"
#include "app/data/head_records.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"
#include "pages/page_helpers.h"
#include "state/ink_names.h"

namespace {

constexpr double kPx = 4096;
constexpr std::uint32_t kRowStyle = UI_KIND_LABEL | UI_CENTER | UI_FONT_SMALL;

// The record fields are fixed arrays; strnlen keeps the read inside the field even when the text
// fills it without a terminator.
std::string bounded(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

std::string date(std::int64_t seconds) { return FormatDateTime(nullptr, DT_DATE, seconds, 0); }

void add(std::vector<InfoListRow>& rows, InfoRowKind kind, InfoShading shading, std::string text) {
    if (text.size() > InfoListRow::kTextMax) text.resize(InfoListRow::kTextMax);
    rows.push_back({kind, shading, std::move(text)});
}

// The parity is that of the row's index in the whole list, so a row keeps its shading while it
// scrolls. Index 2, the first row below the two headings, is Light, index 3 Lighter.
InfoShading alternate(std::size_t index) { return index % 2 ? InfoShading::Lighter : InfoShading::Light; }

}  // namespace

// "ABC#3" gives "ABC - " and the name of colour 3, "ABC#3x" gives just "ABC", and a code without
// '#' comes back whole.
std::string UI_PAGE_Info_Installed_Heads::UsedInk(const HeadRecord& record) {
    const std::string code = bounded(record.waveformCode, sizeof record.waveformCode);
    const std::size_t hash = code.rfind('#');
    if (hash == std::string::npos) return code;
    std::string ink = code.substr(0, hash);
    const char* first = code.data() + hash + 1;
    const char* last = code.data() + code.size();
    int colour = -1;
    auto [end, error] = std::from_chars(first, last, colour);
    // The number must reach the end of the code. With nothing after the '#', from_chars reports an
    // error and the colour is left out.
    if (error == std::errc{} && end == last && colour >= 0 && colour < kColourCodes)
        ink += fmt::format(" - {}", kColourNames[colour]);
    return ink;
}

// Both counts are clamped first because they index atPosition. The lock is held to the end, since
// the positions point to records and the second loop depends on marks set in the first.
std::vector<InfoListRow> UI_PAGE_Info_Installed_Heads::BuildRows(HeadList& heads, int colours, int headRows) {
    colours = std::clamp(colours, 0, kHeadListColumns);
    headRows = std::clamp(headRows, 0, kHeadListRows);
    std::lock_guard lock(heads.mutex);
    std::vector<InfoListRow> rows;
    // The 4 are the two heading rows of both sections. 10 records, 4 colours and 2 head rows give
    // 22, raised to the 34 rows the list is padded to.
    rows.reserve(std::max<std::size_t>(heads.count + colours * headRows + 4, kVisible));
    add(rows, InfoRowKind::Plain, InfoShading::Header, "Installed heads");
    add(rows, InfoRowKind::Four, InfoShading::Header, " Pos|Serial|Installed|Ink");
    for (int n = 0; n < colours; ++n) {
        for (int r = 0; r < headRows; ++r) {
            HeadRecord* record = heads.atPosition[n][r];
            const InfoShading shading = alternate(rows.size());
            // No record, or the shared empty record, leaves a blank row; a record without a serial
            // number is reported with its position as not found.
            if (!record || record == &heads.empty) {
                add(rows, InfoRowKind::Four, shading, "");
            } else if (record->serial == 0 || record->serialText[0] == 0) {
                add(rows, InfoRowKind::Four, shading, fmt::format(" {}.{}|Not found", n + 1, r + 1));
            } else {
                const ColumnInk& ink = ColumnInks[n];
                add(rows, InfoRowKind::Four, shading,
                    fmt::format(" {}.{}|{}|{}|{} {}", n + 1, r + 1,
                                bounded(record->serialText, sizeof record->serialText), date(record->firstSeen),
                                bounded(ink.inkName, sizeof ink.inkName), ColourName(ink.colourIndex)));
                // Must be set before the replaced heads are listed: that loop skips marked
                // records, and without the mark a head still in place would appear there as well.
                record->installed = 1;
            }
        }
    }
    add(rows, InfoRowKind::Plain, InfoShading::Header, "Replaced heads");
    add(rows, InfoRowKind::Five, InfoShading::Header, " #|Serial|Installed|Removed|Used ink");
    int number = 0;
    for (std::size_t i = 0; i < heads.count && i < heads.records.size(); ++i) {
        const HeadRecord& record = heads.records[i];
        if (record.installed) continue;
        add(rows, InfoRowKind::Five, alternate(rows.size()),
            fmt::format(" {}|{}|{}|{}|{}", ++number, bounded(record.serialText, sizeof record.serialText),
                        date(record.firstSeen), date(record.lastSeen), UsedInk(record)));
    }
    while (rows.size() < static_cast<std::size_t>(kVisible)) add(rows, InfoRowKind::Plain, InfoShading::Light, "");
    return rows;
}

void UI_PAGE_Info_Installed_Heads::DeclareControls(QVFpage* target) {
    ClearControls();
    target->AddControl(kRows, 0, kPx + 17, 1.5, kPx + 12, 6.0, kPx + 17, nullptr, kRowStyle, kInfoListFirstId,
                       "ID_LIST1", "");
    target->AddControl(1, 0, 0, 7.6, kPx + 6, 0.4, kPx + 590, nullptr, UI_KIND_SCROLLBAR, kInfoScrollId,
                       "ID_SCROLL", "");
    EmbedPage("MenuInfo", 170);
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_Info_Installed_Heads::DrawBackground(QVFwnd* window) {
    QVFpage::DrawBackground(window);
    DrawInfoFrame(window, 147, 6, 605, 590);
    if (window) window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_Info_Installed_Heads::OnShow() {
    // The heads header names the same record type as the head list: the colour count comes by its key.
    const QVFparm* colours = QVFparm::Find("HeadsLayout.NumberOfColors");
    rows_ = BuildRows(InstalledHeadList, colours ? static_cast<int>(colours->Value()) : 0, InstalledHeadList.rows);
    SetListModel(FindWidget(kInfoScrollId), static_cast<int>(rows_.size()), kVisible, 0, 0);
}

void UI_PAGE_Info_Installed_Heads::OnLeave() { rows_ = {}; }

void UI_PAGE_Info_Installed_Heads::Update(bool tick) {
    // The rows do not change between visits, so a periodic tick has nothing to redraw.
    if (tick) return;
    // A negative scroll value would turn into a huge index in the cast below.
    const int position = std::max(FindWidget(kInfoScrollId)->value, 0);
    for (int i = 0; i < kVisible; ++i) {
        const std::size_t at = static_cast<std::size_t>(position + i);
        QVFwidget* row = FindWidget(kInfoListFirstId + i);
        // Widgets keep their last content, so those past the end of the list are blanked
        // explicitly.
        if (at >= rows_.size()) {
            SetInfoRow(row, InfoKindStops(InfoRowKind::Plain), InfoShading::Light, "");
            continue;
        }
        const InfoListRow& r = rows_[at];
        SetInfoRow(row, InfoKindStops(r.kind), r.shading, r.text.c_str());
    }
}

bool UI_PAGE_Info_Installed_Heads::OnCommand(int id, bool down) {
    if (id != kInfoScrollId) return OnUnhandledCommand(id, down);
    if (!down) Update(false);
    return true;
}
