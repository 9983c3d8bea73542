// Parameter backups: what a backup carries, how it is named, and what a restore writes and reloads.
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/data/backup_list.h"
#include "app/data/event_list.h"
#include "app/data/record_file.h"
#include "app/kvr_app.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "state/print_engine_state.h"

namespace {

// An unknown parameter comes back as ParmFallback, not null; it gives an empty name, which
// GetBackupName leaves out.
std::string printerName() {
    QVFparm* parm = QVFparm::Find("Settings.PrinterName");
    return parm == &ParmFallback ? std::string() : parm->TextCopy(false);
}

}  // namespace

std::unique_ptr<backup::BackupImage> KvrApp::BuildBackup() {
    const std::vector<backup::BackupEntry> rows = backuplist::Build(backuplist::MediaFiles());
    // Held until packing is done, so that a writer needing the exclusive lock cannot change the
    // event list halfway. The row list is built before the lock is taken.
    std::shared_lock lock(events_->Lock());
    return PackBackup(printerName(), rows.data());
}

std::unique_ptr<backup::BackupImage> KvrApp::BuildBackupWithoutUsers() {
    std::vector<backup::BackupEntry> rows = backuplist::Build(backuplist::MediaFiles());
    // Filters the same list as BuildBackup, so a file added there also appears here unless it is
    // excluded by name.
    std::erase_if(rows, [](const backup::BackupEntry& row) {
        const std::string path = backup::entryPath(row);
        return path == "users.dat" || path == backup::kProtectedFile;
    });
    std::shared_lock lock(events_->Lock());
    return PackBackup(printerName(), rows.data());
}

std::int32_t KvrApp::GetBackupName(std::string& name, std::string& extensions) {
    name = MachineModelName();
    // Model "A" with printer "P7" gives "A-P7"; without a printer name it stays "A", with no dash.
    if (const std::string printer = printerName(); !printer.empty()) name += "-" + printer;
    extensions = kBackupExtensions;
    return 0;
}

// Works in three stages: choose the entries, write them, then either hold the files until the
// restart or reload them in the simulator. A refusal or an unreadable backup returns before
// anything is written.
bool KvrApp::RestoreBackup(const std::string& path, const std::vector<std::uint8_t>& selection,
                           std::string& errorText) {
    const auto log = [this](const char* format, const char* text) {
        EventLogger::Instance().Printf(logSources_[LogMain], format, text);
    };
    // A restore replaces files that a running job writes (job records, counters, ink usage).
    if (JobState.load() != 0) {
        errorText = kNotIdle;
        log("Restore of %s refused: a job is active", path.c_str());
        return false;
    }
    std::unique_ptr<backup::BackupImage> image = ReadBackup(path, errorText);
    if (!image) {
        log("Restore failed: %s", errorText.c_str());
        return false;
    }
    // Only what a backup of this program carries is written: nothing else of the working folder.
    std::vector<std::uint8_t> chosen(image->entries.size(), 0);
    std::vector<std::string> written;
    for (std::size_t i = 0; i < image->entries.size(); ++i) {
        const backup::BackupEntry& entry = image->entries[i];
        // Title rows are skipped but still take an index, so positions in selection count them
        // too.
        if (backup::isTitleRow(entry)) continue;
        // A short selection leaves the rest out: with {1, 0} and four entries only entry 0 can be
        // chosen.
        if (!selection.empty() && (i >= selection.size() || selection[i] == 0)) continue;
        const std::string stored = backup::entryPath(entry);
        if (!std::memchr(entry.path, 0, sizeof entry.path)) {
            log("Restore: entry '%s' skipped, its path has no end", stored.c_str());
            continue;
        }
        if (!backuplist::Restorable(stored)) {
            log("Restore: '%s' skipped, no file of a backup", stored.c_str());
            continue;
        }
        // chosen and written must be filled together: the first decides what is restored, the
        // second which files are held afterwards.
        chosen[i] = 1;
        written.push_back(stored);
    }
    // An empty selection would mean every entry.
    if (written.empty()) {
        log("Restore of %s: nothing to write", path.c_str());
        // Nothing to write counts as success, and no file is held or reloaded.
        return true;
    }
    const bool ok = RestoreBackupFiles(*image, chosen);
    // No return here: after a failed restore the holds or the reload still follow, and the failure
    // is reported at the end.
    if (!ok) errorText = "<Restore failed>";

    if (!IsSimulator()) {
        // The restart reads the restored files: nothing of this run may write over them before it.
        bool parameters = false;
        for (const std::string& file : written) {
            datafile::HoldWrites(file);
            // One ".par" file among those chosen is enough to hold the parameter saving as well.
            parameters = parameters || file.ends_with(".par");
        }
        if (parameters) HoldParmSaving();
        return ok;
    }
    record("Reload(parameters)");
    // The parameters come first because the language below is read from them.
    Load();
    if (QVFparm* language = QVFparm::Find("Settings.LanguageString"); language != &ParmFallback) {
        const int index = static_cast<int>(language->Value());
        // The restored value may not fit the languages present: with three, only 0 to 2 are
        // accepted, and otherwise the current language stays.
        if (index >= 0 && index < Languages().LanguageCount()) SetLanguageIndex(index);
    }
    // false keeps the dual-CMYK mode from following a changed detection.
    ReloadInks(false);
    record("Reload(print jobs)");
    LoadPrintJobs();
    record("Reload(counters)");
    LoadCounters();
    LoadHeads();
    record("Reload(events)");
    LoadEventList();
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage(nullptr);
    return ok;
}
