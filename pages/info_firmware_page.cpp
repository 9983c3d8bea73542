/*
 * Shows version texts, machine identity and usage counters, and runs the service actions on them:
 * install a package, back up or restore parameters, edit the identity, reset a counter. Update
 * finds the first drive from D to J and fills drive_, backups_ and packages_, which decide the
 * visible buttons and feed the choices in install and restore. OnCommand acts on release and sends
 * each id to its action. Edits change KvrApp's data in memory, then redraw and save; a copied
 * package or a successful restore ends the panel's modal loop with a result code instead.
 */
#include "pages/info_firmware_page.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "app/data/usage_counters.h"
#include "app/kvr_app.h"
#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/backup/backup_image.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "pages/package_file.h"
#include "pages/page_helpers.h"
#include "pages/unit_calls.h"
#include "pages/vluxtor_upload.h"
#include "platform/drives/drive_map.h"
#include "state/machine_model.h"

namespace {

constexpr double kPx = 4096;
constexpr double kBelow = -1;
constexpr int kTwoColumnRows = 18;   // from this many version rows on, two columns
constexpr int kSmallFontRows = 13;   // from this many version rows on, the small font
constexpr int kColumnRowPx = 18;
constexpr int kPopupRowHeight = 35;
// Searched in this order, so the lowest existing letter wins.
constexpr char kFirstDrive = 'D', kLastDrive = 'J';
// {0} takes the drive letter and the bar separates masks; listFirst relies on both.
constexpr const char* kBackupMasks = "{0}:/*.yqx|{0}:/*.yqbk";
constexpr const char* kPackageMasks = "{0}:/QV ZOD*.exe|{0}:/QV-CalorA-*.exe|{0}:/Vluxtor-*.exe";
constexpr const char* kBadNameCharacters = "/\\|<>*?:";

constexpr std::uint32_t kButtonStyle = UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM;
constexpr std::uint32_t kRowStyle = UI_KIND_LABEL | UI_LEFT | UI_FONT_MEDIUM | UI_LEVEL(3);

// The counter rows and their names, as the reset asks for them.
struct CounterRow {
    int id;
    const char* idName;
    const char* name;
};
// The ids appear again in declareIdentity, which draws the rows, and in the switch of
// resetCounter, so a new counter needs an entry in all three places.
constexpr CounterRow kCounterRows[] = {
    {165, "ID_POWER_CYCLES", "Power cycles"},     {166, "ID_POWERON_TIME", "Power on time"},
    {167, "ID_CAPPING_MOTION", "Capping motion"}, {168, "ID_CARRIAGE_SCANS", "Carriage scans"},
    {169, "ID_PRINTED_METERS", "Printed meters"},
};

const CounterRow* counterRow(int id) {
    for (const CounterRow& row : kCounterRows)
        if (row.id == id) return &row;
    return nullptr;
}

// The identity fields are fixed char arrays; strnlen stops at their size, so a field filled to the
// end without a terminator is not read past.
std::string bounded(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

std::vector<FileListEntry> listFirst(const char* masks, char drive) {
    // The lister reads plain folders: each mask's drive letter is mapped.
    const std::string lettered = fmt::format(fmt::runtime(masks), drive);
    std::string mapped;
    for (std::size_t start = 0; start <= lettered.size();) {
        const std::size_t bar = std::min(lettered.find('|', start), lettered.size());
        if (!mapped.empty()) mapped += '|';
        mapped += qv::platform::mapDrivePath(lettered.substr(start, bar - start));
        start = bar + 1;
    }
    std::vector<FileListEntry> files = ListFiles(mapped, CompareByName);
    // Cut after sorting, so the entries kept are the first ones in name order.
    if (files.size() > UI_PAGE_Info_Firmware::kListMax) files.resize(UI_PAGE_Info_Firmware::kListMax);
    return files;
}

// The overload with an error code does not throw for a missing drive; it just yields false.
bool driveExists(char letter) {
    std::error_code error;
    return std::filesystem::is_directory(qv::platform::mapDrivePath(fmt::format("{}:/", letter)), error);
}

QVFpanel* panel() { return QVFpanel::Instance(); }

bool askYesNo(const std::string& text) {
    static const char* const kButtons[] = {"<No>  ", "<Yes>  ", nullptr};
    static const char* const kIcons[] = {"QVF/Icon_Cancel[40,40]", "QVF/Icon_OK[40,40]", nullptr};
    QVFpanel* p = panel();
    // Only the result 1 counts as Yes. Without a panel nobody can be asked, and the answer is No.
    return p && p->MessageBox(text.c_str(), kButtons, kIcons) == 1;
}

void tell(const char* text) {
    static const char* const kOk[] = {"Ok", nullptr};
    if (QVFpanel* p = panel()) p->ImageBox(text, kOk, nullptr, 0, 0);
}

// The chosen file's name, or empty.
std::string choose(int anchorId, const char* caption, const std::vector<FileListEntry>& files) {
    QVFpanel* p = panel();
    if (!p || files.empty()) return {};
    // The items point into the names held by files, so that list must stay unchanged while the
    // popup is open. The null pointer marks the end.
    std::vector<const char*> items;
    for (const FileListEntry& f : files) items.push_back(f.name.c_str());
    items.push_back(nullptr);
    const int chosen = p->Popup(p->FindWidget(static_cast<std::uint32_t>(anchorId)), caption, items.data(), nullptr,
                                kPopupRowHeight);
    // The popup counts from 1: a result of 3 means files[2], and 0 or less means nothing was
    // chosen.
    if (chosen < 1 || chosen > static_cast<int>(files.size())) return {};
    return files[static_cast<std::size_t>(chosen - 1)].name;
}

// syncfs writes out the whole file system that holds the opened folder, so one handle on the
// drive's root is enough. If the root cannot be opened the flush is skipped.
void flushDrive(char drive) {
    const int fd = ::open(qv::platform::mapDrivePath(fmt::format("{}:/", drive)).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

void endMainLoop(int result) {
    // Recorded before the panel is looked up, so the call is noted even when there is no panel.
    PageRecordCall(fmt::format("EndModalLoop({})", result));
    if (QVFpanel* p = panel()) p->EndModalLoop(result);
}

// Keyboard texts are edited through copies of prototypes made once: a parameter cannot be made after the
// parameters are loaded.
QVFparm& textPrototype() {
    static QVFparm* prototype = [] {
        auto* parm = new QVFparm("", "", 0, "%s", nullptr);
        // The capacity comes from ManufacturingID, yet the order ID is typed through the same
        // prototype. That is why editIdentity limits the text again to the size of the field it
        // fills.
        parm->SetTextCapacity(sizeof MachineInfo{}.ManufacturingID);
        return parm;
    }();
    return *prototype;
}

QVFparm& datePrototype() {
    static QVFparm* prototype = new QVFparm("", "", 0, "%D", nullptr);
    return *prototype;
}

}  // namespace

std::string UI_PAGE_Info_Firmware::BackupFileName(char drive, const std::string& manufacturingId,
                                                  const std::string& date) {
    std::string name = fmt::format("{}:/{} {}.yqbk", drive, manufacturingId, date);
    // Starts at 3 to step over the drive part such as E:/, whose colon and slash must stay.
    // Everything after it is cleaned: the ID A/7 becomes A_7, so a slash in it cannot turn into a
    // folder.
    for (std::size_t i = 3; i < name.size(); ++i)
        if (std::strchr(kBadNameCharacters, name[i])) name[i] = '_';
    return name;
}

void UI_PAGE_Info_Firmware::declareVersions(QVFpage* target) {
    KvrApp* app = KvrApp::Instance();
    const std::vector<std::string> versions = app ? app->Versions() : std::vector<std::string>{};
    if (versions.empty()) return;
    const int count = static_cast<int>(versions.size());
    target->AddControlRow(1, 0, 0, 1.5, 0, 0, 0, nullptr, UI_KIND_LABEL | UI_LEFT | UI_FONT_BIG, kVersionsId, "t",
                          versions[0].c_str());
    // count includes the heading in versions[0], so the small font starts with 12 rows below it.
    const std::uint32_t style =
        UI_KIND_LABEL | UI_LEFT | (count >= kSmallFontRows ? UI_FONT_SMALL : UI_FONT_MEDIUM);
    for (int n = 1; n < count; ++n) {
        double x = 2.0, y = kBelow;
        if (count >= kTwoColumnRows) {
            // Odd n goes left and even n right, and the integer division gives each pair one
            // height: n = 1 and 2 sit at 49 px, n = 3 and 4 at 67 px.
            x = n % 2 ? 2.0 : 5.0;
            y = kPx + (n - 1) / 2 * kColumnRowPx + 49;
        }
        target->AddControlRow(1, 0, 0, x, y, 0, 0, nullptr, style, kVersionsId + n, "t",
                              versions[static_cast<std::size_t>(n)].c_str());
    }
}

void UI_PAGE_Info_Firmware::declareIdentity(QVFpage* target) {
    KvrApp* app = KvrApp::Instance();
    // Works on copies of the identity and counters; without an app the rows are still declared,
    // with default values.
    const MachineInfo info = app ? app->info : MachineInfo{};
    const UsageCounters c = app ? app->counters : UsageCounters{};
    auto row = [&](int id, const char* idName, double x, std::uint32_t style, const std::string& text) {
        target->AddControlRow(1, 0, 0, x, kBelow, 0, 0, nullptr, style, id, idName, text.c_str());
    };
    // This row asks for level 4, while the rows with kRowStyle ask for level 3.
    row(kManufacturingId, "ID_SERIAL_NUMBER", 1.5, UI_KIND_LABEL | UI_LEFT | UI_FONT_BIG | UI_LEVEL(4),
        fmt::format("Manufacturing ID: {}", bounded(info.ManufacturingID, sizeof info.ManufacturingID)));
    row(kOrderId, "ID_ORDER_NUMBER", 2.0, kRowStyle,
        fmt::format("Serial number - Order ID: {}", bounded(info.OrderID, sizeof info.OrderID)));
    row(kInstallationDateId, "ID_INST_DATE", 2.0, kRowStyle,
        fmt::format("Installation date: {}", FormatDateTime(nullptr, DT_LONG_DATE, info.InstallationDate, 0)));
    row(165, "ID_POWER_CYCLES", 2.0, kRowStyle, fmt::format("{}: {}", "Power cycles", c.PowerCycles));
    row(166, "ID_POWERON_TIME", 2.0, kRowStyle,
        fmt::format("{}: {}", "Power on time", FormatDateTime(nullptr, DT_DURATION, c.PowerOnTime, 0)));
    // The capping row exists only on models with legacyCapping; its counter is still in
    // kCounterRows for all models.
    if (ModelTraits().legacyCapping)
        row(167, "ID_CAPPING_MOTION", 2.0, kRowStyle, fmt::format("{}: {}", "Capping motion", c.CappingMotion));
    // The travel is divided by 1000 to be shown in metres, so a stored 2500 reads 2.50 m.
    row(168, "ID_CARRIAGE_SCANS", 2.0, kRowStyle,
        fmt::format("{}: {} ({:.2f} m)", "Carriage scans", c.CarriageScans, c.CarriageTravel / 1000));
    row(169, "ID_PRINTED_METERS", 2.0, kRowStyle,
        fmt::format("{}: {:.2f} ({:.2f} sqm)", "Printed meters", c.PrintedLinearMeters, c.PrintedSquareMeters));
}

void UI_PAGE_Info_Firmware::DeclareControls(QVFpage* target) {
    ClearControls();
    declareVersions(target);
    declareIdentity(target);
    target->AddControl(1, 0, 0, 6.0, 0, 2.0, 1.0, nullptr, kButtonStyle, kUpgradeId, "ID_SOFTWAREUPDATE",
                       "Upgrade firmware");
    target->AddControl(1, 0, 0, 6.0, 8.0, 2.0, 1.0, nullptr, kButtonStyle, kRestoreId, "ID_PARAMETERS_RESTORE",
                       "Restore parameters");
    target->AddControl(1, 0, 0, 6.0, 9.0, 2.0, 1.0, nullptr, kButtonStyle, kBackupId, "ID_PARAMETERS_BACKUP",
                       "Backup parameters");
    EmbedPage("MenuInfo", 157);
    if (table) table[rowCount] = PageControl{};
}

// Forgets the drive of the last visit, so that Update has to find one again before any action can
// run.
void UI_PAGE_Info_Firmware::OnShow() {
    drive_ = 0;
    backups_.clear();
    packages_.clear();
}

void UI_PAGE_Info_Firmware::OnLeave() {
    backups_ = {};
    packages_ = {};
}

void UI_PAGE_Info_Firmware::Update(bool) {
    for (char letter = kFirstDrive; letter <= kLastDrive; ++letter) {
        if (driveExists(letter)) {
            drive_ = letter;
            break;
        }
    }
    if (!drive_) {
        for (int id : {kUpgradeId, kBackupId, kRestoreId}) FindWidget(id)->SetVisible(false);
        return;
    }
    // A backup needs only a drive, while restoring and upgrading also need a matching file on it,
    // so their buttons follow the lists just read.
    FindWidget(kBackupId)->SetVisible(true);
    backups_ = listFirst(kBackupMasks, drive_);
    FindWidget(kRestoreId)->SetVisible(!backups_.empty());
    packages_ = listFirst(kPackageMasks, drive_);
    FindWidget(kUpgradeId)->SetVisible(!packages_.empty());
}

bool UI_PAGE_Info_Firmware::OnCommand(int id, bool down) {
    const bool identity = id == kManufacturingId || id == kInstallationDateId || id == kOrderId;
    // Ids that are not handled here go on to OnUnhandledCommand, for presses as well as releases.
    // Past this test, an id that is neither a button nor an identity row must be a counter, which
    // the last else below relies on.
    if (id != kUpgradeId && id != kBackupId && id != kRestoreId && !identity && !counterRow(id))
        return OnUnhandledCommand(id, down);
    if (down) return true;
    if (id == kUpgradeId)
        install();
    else if (id == kBackupId)
        backup();
    else if (id == kRestoreId)
        restore();
    else if (identity)
        editIdentity(id);
    else
        resetCounter(id);
    return true;
}

// Returns true only once the package is sent or stored; a missing drive, a cancelled choice, a No
// or a failed copy gives false.
bool UI_PAGE_Info_Firmware::install() {
    if (!drive_) return false;
    const std::string name = choose(kUpgradeId, "Select installation package", packages_);
    if (name.empty() || !askYesNo(fmt::format("Installing {}", name))) return false;
    const std::string path = fmt::format("{}:/{}", drive_, name);
    // The search leaves out the first letter, so its case does not matter. Such a package is sent
    // to the other unit and not stored here, and the main loop keeps running.
    if (name.find("luxtor") != std::string::npos) {
        const VluxtorUpload sent = SendToVluxtor(path);
        tell(VluxtorUploadText(sent.result));
        return sent.result == VluxtorUploadResult::Sent;
    }
    PageLog("Copying %s", path.c_str());
    // The package replaces the pending one only whole: a short read or a failed write keeps the page.
    std::vector<char> bytes;
    const std::string target = qv::platform::mapDrivePath(kUpdatePackagePath);
    std::error_code error;
    // The error is not looked at here; the result of the write below decides whether the copy
    // worked.
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), error);
    if (!ReadPackage(path, bytes) ||
        !qvf::writeFileSafely(target, bytes.data(), bytes.size())) {
        PageLog("Copying %s failed", path.c_str());
        tell("Copy failed!");
        return false;
    }
    // Reached only after the whole package is stored, because the loop must not end with the
    // update result while the copy is missing.
    endMainLoop(KvrApp::kResultUpdate);
    return true;
}

void UI_PAGE_Info_Firmware::backup() {
    KvrApp* app = KvrApp::Instance();
    if (!drive_ || !app) return;
    const std::string name =
        BackupFileName(drive_, bounded(app->info.ManufacturingID, sizeof app->info.ManufacturingID),
                       FormatDateTime(nullptr, DT_COMPACT_DATE, qvf::control::WallClockSeconds(), 0));
    std::unique_ptr<backup::BackupImage> image = app->BuildBackup();
    // An image that could not be built counts as a failed backup, and nothing is written.
    const bool written = image && backup::WriteBackup(name, image, true);
    // Flushed before the message appears, since the user may pull the drive as soon as it says the
    // backup is done.
    if (written) flushDrive(drive_);
    PageLog("Backup %s %s", name.c_str(), written ? "written" : "failed");
    tell(written ? "Backup done." : "Backup failed!");
}

void UI_PAGE_Info_Firmware::restore() {
    KvrApp* app = KvrApp::Instance();
    if (!drive_ || !app) return;
    const std::string name = choose(kRestoreId, "Select file to restore", backups_);
    if (name.empty() || !askYesNo(fmt::format("Restoring parameters from {}", name))) return;
    std::string error;
    // Success ends the main loop at once without a message; a failure is logged with its reason
    // and the page stays open.
    if (app->RestoreBackup(fmt::format("{}:/{}", drive_, name), {}, error)) {
        endMainLoop(KvrApp::kResultRestored);
        return;
    }
    PageLog("Restore from %s failed: %s", name.c_str(), error.c_str());
    tell("Restore failed!");
}

void UI_PAGE_Info_Firmware::editIdentity(int id) {
    KvrApp* app = KvrApp::Instance();
    QVFpanel* p = panel();
    if (!app || !p) return;
    MachineInfo& info = app->info;
    if (id == kInstallationDateId) {
        QVFparm typed(datePrototype());
        // The date starts empty instead of showing the stored one. Cancelling returns before the
        // identity is touched, so nothing is saved.
        typed.SetText("", false);
        if (!p->EditText("Installation date", &typed, 0)) return;
        info.InstallationDate = static_cast<std::int32_t>(typed.Value());
    } else {
        char* field = id == kManufacturingId ? info.ManufacturingID : info.OrderID;
        const std::size_t size = id == kManufacturingId ? sizeof info.ManufacturingID : sizeof info.OrderID;
        QVFparm typed(textPrototype());
        typed.SetText(bounded(field, size).c_str(), false);
        if (!p->EditText(id == kManufacturingId ? "Manufacturing ID" : "Serial/Order number", &typed, 0)) return;
        const std::string text = typed.TextCopy(false);
        // Clearing the field first removes the tail of a longer old text, and copying at most size
        // - 1 bytes keeps a terminator: a 20 character text in a 16 byte field leaves 15
        // characters and a null.
        std::memset(field, 0, size);
        std::memcpy(field, text.data(), std::min(text.size(), size - 1));
    }
    redraw();
    app->SaveInfo();
}

void UI_PAGE_Info_Firmware::resetCounter(int id) {
    KvrApp* app = KvrApp::Instance();
    const CounterRow* row = counterRow(id);
    // The row supplies the name for the question, and an id outside kCounterRows stops here before
    // anything is reset.
    if (!app || !row || !askYesNo(fmt::format("Reset|'{}'?", row->name))) return;
    UsageCounters& c = app->counters;
    switch (id) {
        case 165: c.PowerCycles = 0; break;
        case 166: c.PowerOnTime = 0; break;
        case 167: c.CappingMotion = 0; break;
        case 168:
            // Scans and travel share one row on the page, so they are cleared together.
            c.CarriageScans = 0;
            c.CarriageTravel = 0;
            break;
        // Only 169 gets here, as counterRow has already turned unknown ids away. Both printed
        // totals belong to its row.
        default:
            c.PrintedLinearMeters = 0;
            c.PrintedSquareMeters = 0;
            break;
    }
    PageLog("Counter %s reset", row->name);
    redraw();
    app->SaveCounters();
}

void UI_PAGE_Info_Firmware::redraw() {
    if (QVFpanel* p = panel()) p->ShowPage(nullptr);
}
