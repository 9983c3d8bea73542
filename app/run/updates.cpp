// The boot's program updates: the machine's shell and the dryer's program, each when a newer version waits
// in the updates folder, and the operating system's name for the environment line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/kvr_app.h"
#include "app/kvr_panel.h"
#include "app/parameters/machine_type.h"
#include "frameworklib/core/app/update_package.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/core/system/write_filter.h"
#include "platform/drives/drive_map.h"
#include "platform/services/service_settings.h"
#include "platform/winsys/winsys.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionKey = "InstallerVersion ";
constexpr const char* kNewShell = "C:/Updates/QV-Shell.exe";
constexpr const char* kShell = "C:/QV-Shell/QV-Shell.exe";
constexpr const char* kOldShell = "C:/QV-Shell/QV-Shell.old";
constexpr const char* kCopiedShell = "C:/QV-Shell/QV-Shell.new";
// The touch-screen service is started again by the new shell's first run.
constexpr const char* kTouchService = "TabletInputService";
constexpr std::uint32_t kServiceAutoStart = 1;

constexpr std::uint8_t kDryerMachineType = 6;
constexpr const char* kDryerPackage = "C:/Updates/QV-CalorA.pkg";
constexpr const char* kDryerProgram = "../Calor-A/QV-CDryer64.exe";
constexpr const char* kInstallerPackage = "C:/Updates/fw_update.pkg";

// The version after the key in a program file; 0 when the file or a readable version is missing, logged
// when the file is there.
std::uint32_t programVersion(std::int32_t log, const char* path) {
    const std::string file = qv::platform::mapDrivePath(path);
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    const std::uint32_t version = ReadAddressAfterKey(file, kVersionKey);
    if (version == 0) EventLogger::Instance().Printf(log, "%s: no readable \"%s\", no update", path, kVersionKey);
    return version;
}

bool failed(std::int32_t log, const std::string& what, const std::error_code& ec) {
    EventLogger::Instance().Printf(log, "Shell update: %s failed (%s); the installed shell stays, no restart",
                                   what.c_str(), ec.message().c_str());
    return false;
}

// The new shell copied beside the old one, then swapped in by two renames; any failure leaves the
// installed shell in place (put back when the second rename fails).
bool replaceShell(std::int32_t log) {
    const std::string shell = qv::platform::mapDrivePath(kShell);
    const std::string old = qv::platform::mapDrivePath(kOldShell);
    const std::string copied = qv::platform::mapDrivePath(kCopiedShell);
    std::error_code ec;
    fs::copy_file(qv::platform::mapDrivePath(kNewShell), copied, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(copied, ec);
        return failed(log, std::string("copying ") + kNewShell, ec);
    }
    fs::remove(old, ec);
    fs::rename(shell, old, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(copied, ignored);
        return failed(log, std::string("renaming ") + kShell, ec);
    }
    fs::rename(copied, shell, ec);
    if (ec) {
        std::error_code restore;
        fs::rename(old, shell, restore);
        if (restore) EventLogger::Instance().Printf(log, "Shell update: %s not put back (%s)", kShell,
                                                    restore.message().c_str());
        return failed(log, std::string("renaming the copy to ") + kShell, ec);
    }
    return true;
}

// The package copied to the installer's name through a temporary file, so a failure leaves no half file.
bool handOverPackage(std::int32_t log) {
    const std::string target = qv::platform::mapDrivePath(kInstallerPackage);
    const std::string temporary = target + ".tmp";
    std::error_code ec;
    fs::copy_file(qv::platform::mapDrivePath(kDryerPackage), temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        EventLogger::Instance().Printf(log, "Calor-A: %s not written (%s), no update", kInstallerPackage,
                                       ec.message().c_str());
        return false;
    }
    WriteFilterCommit(target);
    return true;
}

}  // namespace

std::string GetOsName() {
    // The Windows editions are told apart by the system's own version call, absent here.
    return "Unknown";
}

void KvrApp::EndProcess(std::int32_t code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

void KvrApp::UpdateShell(std::uint32_t& installed) {
    installed = 0;
    if (!EmbeddedEditionSet()) return;
    const std::int32_t log = LogSource(LogMain);
    const std::uint32_t offered = programVersion(log, kNewShell);
    installed = programVersion(log, kShell);
    if (offered == 0 || installed == 0 || installed >= offered) return;
    EventLogger& logger = EventLogger::Instance();
    if (WriteFilterIsEnabled()) {
        // The update runs at the next start, with the filter off.
        logger.Printf(log, "Shell update %s: write filter off, restarting", FormatVersion(offered, true).c_str());
        record("WriteFilterDisable");
        WriteFilterDisable();
    } else {
        if (!qv::platform::SetServiceStart(kTouchService, kServiceAutoStart))
            logger.Printf(log, "Shell update: service %s not set, going on", kTouchService);
        if (!replaceShell(log)) return;
        logger.Printf(log, "Shell updated from %s to %s, restarting", FormatVersion(installed, true).c_str(),
                      FormatVersion(offered, true).c_str());
        record("WriteFilterEnable");
        WriteFilterEnable();
    }
    record("RequestReboot");
    RequestReboot();
    EndProcess(0);
}

bool KvrApp::UpdateDryer() {
    if (!EmbeddedEditionSet() || GetMachineType() != kDryerMachineType) return false;
    const std::int32_t log = LogSource(LogMain);
    EventLogger& logger = EventLogger::Instance();
    std::error_code ec;
    if (!fs::exists(qv::platform::mapDrivePath(kDryerPackage), ec)) return false;
    UpdatePackage package;
    if (!package.Open(kDryerPackage)) {
        logger.Printf(log, "Calor-A: %s cannot be opened, no update", kDryerPackage);
        return false;
    }
    const std::uint32_t current = ReadAddressAfterKey(qv::platform::mapDrivePath(kDryerProgram), kVersionKey);
    const std::uint32_t offered = package.GetVersion();
    logger.Printf(log, "Calor-A: Current=%s, Package=%s", FormatVersion(current, false).c_str(),
                  FormatVersion(offered, false).c_str());
    bool handOver = false;
    if (current < offered) {
        if (package.HasMissingFiles()) {
            // The installer brings what is missing: the program ends and the installer runs.
            handOver = handOverPackage(log);
        } else if (!package.ExtractFiles(true)) {
            logger.Printf(log, "Calor-A: not every file of %s was extracted", kDryerPackage);
        }
    }
    package.Close();
    if (handOver) {
        record("EndModalLoop(5)");
        if (KvrPanel* panel = KvrPanel::Instance(); panel && panel->m_hWnd)
            ::EndModalLoop(panel->m_hWnd, kResultUpdate);
    }
    return handOver;
}
