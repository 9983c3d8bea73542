/*
 * Lets the operator assign inks to the channels and install waveform files, and passes the result
 * on to the ink tables, the print modes and the heads. DeclareControls builds the page from the
 * current ink data, which is why a change of ink rebuilds it. Update rereads the drive's waveform
 * folder and shows the install button while files are there. OnCommand reloads the tables directly
 * but leaves the slow head downloads to a second pass of the same command, started with StartAsync
 * and recognised by down being true.
 */
#include "pages/ink_set_page.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "app/data/head_records.h"
#include "app/data/ink_table.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/ink_parameters.h"
#include "corelib/utils/filesystem.h"
#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/machine_env.h"
#include "pages/page_helpers.h"
#include "pages/unit_calls.h"
#include "platform/drives/drive_map.h"
#include "printengine/print_modes.h"
#include "printengine/waveform.h"

namespace {

constexpr int kMenuEntry = 238;
constexpr int kInstallId = 161;
// The colour ids start right after the eight ink type ids, so OnCommand can test both families as
// one range.
constexpr int kNumberLabelId = 1623, kInkTypeId = 239, kColourId = 247, kSwatchId = 119, kDisableId = 255;
constexpr int kDualLabelId = 1632, kDualModeId = 263;
constexpr int kNozzleLabelId = 1633, kPulsesId = 306;
constexpr int kPopupRowHeight = 35;
constexpr int kNozzleLevel = 3;
constexpr std::uint32_t kChoiceStyle = UI_KIND_VALUE | UI_LEFT | UI_LEVEL(2);
constexpr std::uint32_t kNozzleStyle = UI_KIND_VALUE | UI_FONT_TINY | UI_RIGHT | UI_SMALL | UI_LEVEL(3);
constexpr const char* kNumbers[] = {"1", "2", "3", "4", "5", "6", "7", "8"};

// The clamp keeps the channel loops within the eight number texts and the eight ids of each
// control family.
int colourCount() { return std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, kPageMaxColours); }

// Without a panel the level is 0, which leaves the nozzle fields undeclared.
int accessLevel() {
    const QVFpanel* panel = QVFpanel::Instance();
    return panel ? panel->AccessLevel() : 0;
}

void rebuild() {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage(nullptr);
}

// The inks are reloaded before the print modes are initialised, so PRINTMODE_Init runs with the
// new ink tables in place.
void reloadInks() {
    if (KvrApp* app = KvrApp::Instance()) app->ReloadInks(true);
    PRINTMODE_Init();
    PageRecordCall("PRINTMODE_Init()");
}

// Every channel's installed heads get the channel's waveform; force loads even an unchanged one.
void downloadWaveforms(bool force) {
    const int colours = colourCount();
    for (int c = 0; c < colours; ++c) {
        const std::string ink(InkSetParms.InkWaveform[c], strnlen(InkSetParms.InkWaveform[c], kInkWaveformSize));
        const int colour = InkSetParms.ColorIndex[c];
        for (int r = 0; r < kPageMaxRows; ++r) {
            // The mutex covers just the look-up and is released before the download, so a slow
            // transfer does not block other users of the head list. A position holding the shared
            // empty record counts as not installed.
            bool installed = false;
            {
                std::lock_guard lock(InstalledHeadList.mutex);
                const HeadRecord* head = InstalledHeadList.atPosition[c][r];
                installed = head && head != &InstalledHeadList.empty;
            }
            if (!installed) continue;
            // The result is recorded but not acted on: a head that fails does not stop the
            // downloads to the others.
            const int loaded = HEAD_DownloadWaveform(c, r, ink.c_str(), colour, force);
            PageRecordCall(fmt::format("HEAD_DownloadWaveform({}, {}, {}, {}, {}) = {}", c, r, ink, colour,
                                       force ? 1 : 0, loaded));
        }
    }
}

void tell(const char* text) {
    static const char* const kOk[] = {"Ok", nullptr};
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ImageBox(text, kOk, nullptr, 0, 0);
}

}  // namespace

// The source is read completely before the target is touched, so a drive that fails while being
// read leaves the installed file as it was. Each failure up to the replacement returns false
// before the inks are reloaded.
bool UI_PAGE_InkSet::InstallWaveform(const std::string& name) {
    const std::string source = qv::platform::mapDrivePath(kWaveformFolder + name);
    const std::string target = qv::platform::mapDrivePath(kInkFolder + name);
    std::string bytes;
    if (!qv::utils::read_file(source, bytes)) {
        PageLog("Install waveform: %s cannot be read (%s)", source.c_str(), std::strerror(errno));
        return false;
    }
    // No waveform is empty: an empty file is a broken copy on the drive.
    if (bytes.empty()) {
        PageLog("Install waveform: %s is empty, not installed", source.c_str());
        return false;
    }
    // The error code is not looked at here; a folder that could not be made shows up as a failed
    // write in the next step.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), error);
    if (!qvf::replaceFile(target, bytes.data(), bytes.size())) {
        PageLog("Install waveform: %s cannot be written (%s)", target.c_str(), std::strerror(errno));
        return false;
    }
    // A failed commit is logged but still counts as installed, because the new file already stands
    // in its place.
    if (!qvf::commitFile(target)) PageLog("Install waveform: %s cannot be committed", target.c_str());
    PageLog("Waveform %s installed", name.c_str());
    // Comes after the replacement, so the reload finds the new file in the ink folder.
    if (KvrApp* app = KvrApp::Instance()) app->ReloadInks(false);
    return true;
}

void UI_PAGE_InkSet::DeclareControls(QVFpage* target) {
    ClearControls();
    EmbedPage("MenuSettings", kMenuEntry);
    KvrApp* app = KvrApp::Instance();
    const KvrPanel* panel = KvrPanel::Instance();
    const std::array<bool, 8> inUse = app ? app->Inks().InUse() : std::array<bool, 8>{};
    const int colours = colourCount();
    for (int n = 0; n < colours; ++n) {
        target->AddControlRow(1, 0, 0, 1.0, n + 1.25, 0.4, 0.5, nullptr, UI_KIND_LABEL | UI_FONT_MEDIUM | UI_RIGHT,
                              kNumberLabelId + n, "ID_TEXT1+c", kNumbers[n]);
        target->AddControl(1, 0, 0, 1.5, n + 0.75, 3.0, 1.0, nullptr, kChoiceStyle, kInkTypeId + n,
                           "ID_INKWAVEFORM1+c", "<Ink type>");
        target->AddControl(1, 0, 0, 4.5, n + 0.75, 1.5, 1.0, nullptr, kChoiceStyle, kColourId + n, "ID_INKCOLOR1+c",
                           "<Colour>");
        // A channel gets its swatch when it is in use and the panel has a drop picture for its
        // colour; otherwise the place stays empty.
        if (inUse[n] && panel) {
            const std::string& swatch = panel->InkDropSpec(InkSetParms.ColorIndex[n], 2);
            if (!swatch.empty())
                target->AddControl(1, 0, 0, 6.0, n + static_cast<double>(0.75f + 0.35f), 0, 0, swatch.c_str(),
                                   UI_KIND_LABEL, kSwatchId + n, "ID_COLOR1+c", "");
        }
        target->AddControl(1, 0, 0, 6.5, n + 1.2, 1.0, 0.55, nullptr, UI_KIND_BUTTON | UI_RED | UI_RIGHT,
                           kDisableId + n, "ID_DISABLE_INK1+c", "<Disable>");
    }
    // The dual mode switch depends on what the loaded inks report, another reason to rebuild the
    // page after an ink change.
    if (app && app->Inks().DualDetected()) {
        target->AddControl(1, 0, 0, 1.5, 0.1, 2.9, 0.5, nullptr, UI_KIND_LABEL | UI_FONT_MEDIUM | UI_RIGHT,
                           kDualLabelId, "ID_TEXT10", "<Dual CMYK mode>");
        target->AddControl(1, 0, 0, 4.5, 0, 1.5, 0.6, nullptr, UI_KIND_VALUE | UI_LEFT, kDualModeId,
                           "ID_ENABLE_DUAL_CMYK_MODE", "");
    }
    // Below level 3 the nozzle activation fields are not declared at all, so no other code may
    // count on their widgets being on the page.
    if (accessLevel() >= kNozzleLevel) {
        target->AddControl(1, 0, 0, 3.4, 9.55, 1.5, 0.5, nullptr, UI_KIND_LABEL | UI_RIGHT, kNozzleLabelId,
                           "ID_TEXT11", "Nozzle activation");
        target->AddControl(1, 0, 0, 4.9, 9.25, 0.75, 0.75, nullptr, kNozzleStyle, 304, "ID_FIRE6_DURATION", "Count");
        target->AddControl(1, 0, 0, 5.65, 9.25, 0.75, 0.75, nullptr, kNozzleStyle, 303, "ID_FIRE6_INTERVAL",
                           "Distance");
        target->AddControl(1, 0, 0, 6.4, 9.25, 0.75, 0.75, nullptr, kNozzleStyle, 305, "ID_FIRE6_DENSITY", "Density");
        target->AddControl(1, 0, 0, 7.15, 9.25, 0.75, 0.75, nullptr, kNozzleStyle, kPulsesId, "ID_FIRE6_PULSES",
                           "Pulses");
    }
    target->AddControl(1, 0, 0, 1.5, 9.25, 2.0, 0.75, nullptr, UI_KIND_BUTTON | UI_CENTER, kInstallId,
                       "ID_INSTALL_WAVEFORM", "Install waveform");
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_InkSet::OnShow() {
    // Hides the button until Update has read the folder, so that a list from an earlier visit
    // cannot be offered.
    waveforms_.clear();
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowWidgets(false, {kInstallId});
}

void UI_PAGE_InkSet::OnLeave() {
    // The counters are written and read back; the read counts no second power cycle of this run.
    if (KvrApp* app = KvrApp::Instance()) {
        app->SaveCounters();
        app->LoadCounters();
    }
}

// Runs on ticks as well as refreshes, so the button follows the drive being plugged in or removed.
void UI_PAGE_InkSet::Update(bool) {
    waveforms_ = ListFiles(qv::platform::mapDrivePath(kWaveformMask), CompareByName);
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowWidgets(!waveforms_.empty(), {kInstallId});
}

bool UI_PAGE_InkSet::OnCommand(int id, bool down) {
    QVFpanel* panel = QVFpanel::Instance();
    if (id == kInstallId && !down) {
        const std::size_t count = std::min(waveforms_.size(), kOfferedFiles);
        if (count == 0 || !panel) return true;
        // The names are copied: a refresh during the popup replaces the list.
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i) names.push_back(waveforms_[i].name);
        // The pointers refer to the strings in names, so they are collected after that vector is
        // complete; growing it later could move the strings. The null entry ends the popup's list.
        std::vector<const char*> items;
        for (const std::string& name : names) items.push_back(name.c_str());
        items.push_back(nullptr);
        const int chosen =
            panel->Popup(FindWidget(kInstallId), "Select waveform to install", items.data(), nullptr, kPopupRowHeight);
        // The popup counts from 1, so choice 1 is names[0]; anything outside 1 to count installs
        // nothing.
        if (chosen < 1 || chosen > static_cast<int>(count)) return true;
        const std::string& name = names[static_cast<std::size_t>(chosen - 1)];
        KvrPanel* kvr = KvrPanel::Instance();
        if (!kvr || !kvr->AskYesNo(fmt::format("Installing waveform|{}", name).c_str())) return true;
        if (!InstallWaveform(name)) tell(fmt::format("Installing waveform failed|{}", name).c_str());
        return true;
    }
    // Covers ink type and colour of every channel. The pass with down false starts the command
    // again through StartAsync; the pass with down true does the downloads. The tables are
    // reloaded in both, so they are current before the heads are loaded.
    if (id >= kInkTypeId && id < kInkTypeId + 2 * kInkChannels) {
        reloadInks();
        rebuild();
        if (!down) {
            if (panel) panel->StartAsync(id, true);
        } else {
            downloadWaveforms(false);
        }
        return true;
    }
    if (id == kDualModeId && !down) {
        PRINTMODE_Init();
        PageRecordCall("PRINTMODE_Init()");
        return true;
    }
    if (id == kPulsesId) {
        rebuild();
        if (!down) {
            if (panel) panel->StartAsync(id, true);
        } else {
            // Forced because the ink and colour are the same as before, and an unforced download
            // may skip a waveform it takes as unchanged.
            downloadWaveforms(true);
        }
        return true;
    }
    return OnUnhandledCommand(id, down);
}
