/*
 * Shows the event log inside the page, saves the zipped log folder to the removable drive and asks
 * the head controllers for their status. LogsPageOrigin decides in DeclareControls() whether a
 * menu or a back button is offered, and the access level decides the row of buttons. OnShow()
 * borrows the main window's log window and OnLeave() must hand it back. Update() enables the
 * backup button by the presence of the drive, and OnCommand() puts the result of BackupLogs() into
 * its caption.
 */
#include "pages/logs_page.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "app/kvr_app.h"
#include "app/panel/panel_machine.h"
#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfgraph.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"
#include "pages/info_list_rows.h"
#include "pages/page_helpers.h"
#include "platform/drives/drive_map.h"
#include "printengine/qvhc_commands.h"
#include "printengine/qvhc_link.h"
#include "state/command_ids.h"

extern std::atomic<std::int32_t> LogsPageOrigin;

namespace {

// These ids double as values of LogsPageOrigin, which tells from which menu the page was opened.
constexpr int kMenuInfoItem = kLogsFromInfoMenu, kMenuParmsItem = ID_DEBUG_VIEWLOG_FROM_PARMS;
constexpr const char* kBackupDrive = "d:/";
constexpr std::string_view kNameUnsafe = "/\\|<>*?:\"";

// The error_code form turns a missing or unreadable drive into false instead of an exception.
bool driveThere() {
    std::error_code error;
    return std::filesystem::is_directory(qv::platform::mapDrivePath(kBackupDrive), error);
}

}  // namespace

std::string UI_PAGE_LogsPage::BackupName(const char* orderNumber, std::size_t size, std::time_t installation) {
    // The field may be filled to its end without a terminator, so the length is bounded by its
    // size.
    std::string order(orderNumber, strnlen(orderNumber, size));
    // Control characters are replaced as well; an order number "A/12" becomes "A_12".
    for (char& c : order)
        if (kNameUnsafe.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20) c = '_';
    std::tm date{};
    localtime_r(&installation, &date);
    char day[16];
    std::strftime(day, sizeof day, "%y%m%d", &date);
    return fmt::format("{}Logs-{}-{}.zip", kBackupDrive, order, day);
}

void UI_PAGE_LogsPage::DeclareControls(QVFpage* target) {
    ClearControls();
    const int origin = LogsPageOrigin.load();
    if (origin == kMenuInfoItem) EmbedPage("MenuInfo", kMenuInfoItem);
    else if (origin == kMenuParmsItem) EmbedPage("MenuParms", kMenuParmsItem);
    else target->AddControl(1, 0, 0, 0, 9, 1, 1, "Icon_Back", UI_KIND_BUTTON, kCloseId, "ID_CLOSE_LOG", "");
    target->AddControl(1, 0, 0, 6.0, 9.25, 1.5, 0.75, nullptr, UI_KIND_BUTTON | UI_CENTER, kBackupId, "ID_BACKUP_LOGS",
                       kBackupCaption);
    // Below level 5 there is one status button per controller; from level 5 the same row holds the
    // graph and a single button for all controllers.
    if (panelcall::AccessLevel() < 5) {
        static constexpr const char* kNames[] = {"ID_CTRL1_LOG", "ID_CTRL2_LOG", "ID_CTRL3_LOG", "ID_CTRL4_LOG"};
        static constexpr const char* kCaptions[] = {"QVHC #1\nstatus", "QVHC #2\nstatus", "QVHC #3\nstatus",
                                                    "QVHC #4\nstatus"};
        for (int i = 0; i < kControllerButtons; ++i)
            target->AddControl(1, 0, 0, 1.5 + i, 9.25, 1, 0.75, nullptr, UI_KIND_BUTTON | UI_CENTER,
                               kFirstControllerId + i, kNames[i], kCaptions[i]);
    } else {
        target->AddControl(1, 0, 0, 1.5, 9.25, 1.5, 0.75, nullptr, UI_KIND_BUTTON | UI_CENTER, kGraphId, "ID_XXX1",
                           "Belt/Roll Graph");
        target->AddControl(1, 0, 0, 3.0, 9.25, 1.5, 0.75, nullptr, UI_KIND_BUTTON | UI_CENTER, kAllControllersId,
                           "ID_CTRL_LOG", "QVHC All\nstatus");
    }
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_LogsPage::DrawBackground(QVFwnd* window) {
    QVFpage::DrawBackground(window);
    DrawInfoFrame(window, 155, 4, 585, 528);
    if (window) window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_LogsPage::OnShow() {
    // Lies 6 pixels inside the frame of DrawBackground() on each side: 155 + 6 = 161, 4 + 6 = 10,
    // 585 - 12 = 573, 528 - 12 = 516. Change both together.
    if (QVFpanel* p = MainPanel()) p->PlaceLogWindow(161, 10, 573, 516);
    // A controller without boards cannot be asked. The buttons are not declared from level 5 up,
    // hence the null check.
    for (int i = 0; i < kControllerButtons; ++i)
        if (QVFwidget* button = FindWidget(kFirstControllerId + i)) button->SetEnabled(BoardMask[i].load() != 0);
}

void UI_PAGE_LogsPage::OnLeave() {
    if (QVFpanel* p = MainPanel()) p->DockLogWindow();
}

// Checked on each update, so the button follows the drive being plugged in or removed.
void UI_PAGE_LogsPage::Update(bool) { FindWidget(kBackupId)->SetEnabled(driveThere()); }

bool UI_PAGE_LogsPage::BackupLogs() {
    auto archive = archiveLogs ? archiveLogs() : EventLogger::Instance().ArchiveLogs();
    if (!archive) {
        PageLog("Logs backup: the log folder could not be archived");
        return false;
    }
    KvrApp* app = KvrApp::Instance();
    const MachineInfo info = app ? app->info : MachineInfo{};
    // The name depends on the order number and installation date alone, so a later backup of the
    // same machine replaces the earlier file.
    const std::string name = BackupName(info.OrderID, sizeof info.OrderID, info.InstallationDate);
    const std::string path = qv::platform::mapDrivePath(name);
    if (!qvf::replaceFile(path, archive->data(), archive->size())) {
        PageLog("Logs backup: %s could not be written (%s)", name.c_str(), std::strerror(errno));
        return false;
    }
    PageLog("Logs backup: %s, %zu bytes", name.c_str(), archive->size());
    return true;
}

bool UI_PAGE_LogsPage::OnCommand(int id, bool down) {
    if (down) return OnUnhandledCommand(id, down);
    switch (id) {
    case kBackupId:
        // A failure stays readable on the button until a later backup succeeds or the page is
        // declared again.
        FindWidget(kBackupId)->SetText(BackupLogs() ? kBackupCaption : kBackupFailed, true);
        return true;
    // The menu entry of the page already on view: taken as handled, with nothing to do.
    case kMenuInfoItem:
    case kMenuParmsItem: return true;
    case kAllControllersId:
        for (int k = 0; k < printengine::kControllers; ++k) QVHC_ReadStatus(k);
        return true;
    case kGraphId:
        if (KvrApp* app = KvrApp::Instance(); app && !app->Graph().IsOpen()) app->Graph().Open(10, 10);
        return true;
    default:
        // The offset from the first id is the controller index: 1447 - 1445 asks controller 2.
        if (id >= kFirstControllerId && id < kFirstControllerId + kControllerButtons) {
            QVHC_ReadStatus(id - kFirstControllerId);
            return true;
        }
        return OnUnhandledCommand(id, down);
    }
}
