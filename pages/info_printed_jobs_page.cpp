/*
 * Shows a copy of the job list, taken once in OnShow, in a fixed set of label rows below a title
 * row. OnShow also sets the column stops and shading, which stay with the widgets; Update(false)
 * writes just the texts, with RowText turning a row number plus the scroll position into a job.
 * OnCommand calls Update when the scroll bar's command arrives with down false. Jobs added while
 * the page is open appear at the next visit.
 */
#include "pages/info_printed_jobs_page.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app/kvr_app.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"
#include "pages/info_list_rows.h"
#include "pages/page_helpers.h"
#include "state/command_ids.h"

namespace {

constexpr std::uint32_t kRowStyle = UI_KIND_LABEL | UI_LEFT;
constexpr double kPx = 4096;  // grid values from here on are pixels

// Date and time, metres, name: the title and the rows share them.
constexpr std::uint32_t kJobStops[] = {160u << 16, 90u << 16 | 2, 340u << 16, 0};

std::string bounded(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

void UI_PAGE_Info_PrintedJobs::DeclareControls(QVFpage* target) {
    ClearControls();
    target->AddControl(1, 0, 0, 1.5, kPx + 12, 6.0, kPx + 23, nullptr, kRowStyle, kTitleId, "ID_LIST0", "");
    target->AddControl(kRows, 0, kPx + 23, 1.5, kPx + 35, 6.0, kPx + 23, nullptr, kRowStyle, kInfoListFirstId,
                       "ID_LIST1", "");
    target->AddControl(1, 0, 0, 7.6, kPx + 6, 0.4, kPx + 587, nullptr, UI_KIND_SCROLLBAR, kInfoScrollId,
                       "ID_SCROLL", "");
    EmbedPage("MenuInfo", ID_PRINTEDJOBS);
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_Info_PrintedJobs::DrawBackground(QVFwnd* window) {
    QVFpage::DrawBackground(window);
    DrawInfoFrame(window, 147, 6, 605, 587);
    if (window) window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_Info_PrintedJobs::OnShow() {
    KvrApp* app = KvrApp::Instance();
    // Without an application object the list is empty, and the rows then come out blank.
    jobs_ = app ? app->CopyPrintJobs(true) : std::vector<PrintJobRecord>{};
    SetListModel(FindWidget(kInfoScrollId), static_cast<int>(jobs_.size()), kRows, 0, 0);
    SetInfoRow(FindWidget(kTitleId), kJobStops, InfoShading::Header,
               "  <Current date>|<meters>  |  <Name>");
    // The stripes belong to the widgets and stay in place while the jobs scroll through them.
    for (int i = 0; i < kRows; ++i) {
        QVFwidget* row = FindWidget(kInfoListFirstId + i);
        row->SetTabStops(kJobStops);
        row->SetBackColor(220, 220, 220, i % 2 ? 64 : 128);
    }
}

void UI_PAGE_Info_PrintedJobs::OnLeave() { jobs_ = {}; }

std::string UI_PAGE_Info_PrintedJobs::RowText(const std::vector<PrintJobRecord>& jobs, int index) {
    const int count = static_cast<int>(jobs.size());
    // The list holds the oldest job first, so the index counts back from its end. With 30 jobs
    // index 0 reads entry 29, index 29 entry 0, and index 30 gives -1 and so an empty text.
    const int at = count - (index + 1);
    if (at < 0 || at >= count) return {};
    const PrintJobRecord& job = jobs[static_cast<std::size_t>(at)];
    // The length is divided by 1000 for the metres column and shown with one decimal: 12345 reads
    // "12.3". The name is read no further than its field.
    return fmt::format("  {}|{:.1f}  |  {}", FormatDateTime(nullptr, DT_DATE | DT_HOURS_MINUTES, job.StartTime, 0),
                       job.PrintedLength / 1000.0, bounded(job.Name, sizeof job.Name));
}

void UI_PAGE_Info_PrintedJobs::Update(bool tick) {
    // The copied jobs stay the same between visits, so ticks are skipped.
    if (tick) return;
    const int position = FindWidget(kInfoScrollId)->value;
    for (int i = 0; i < kRows; ++i)
        FindWidget(kInfoListFirstId + i)->SetText(RowText(jobs_, i + position).c_str(), true);
}

bool UI_PAGE_Info_PrintedJobs::OnCommand(int id, bool down) {
    if (id != kInfoScrollId) return OnUnhandledCommand(id, down);
    if (!down) Update(false);
    return true;
}
