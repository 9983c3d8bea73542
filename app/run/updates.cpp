// The boot's program updates: the dryer's program when a newer version waits in the updates folder (the
// machine's shell: update_shell.cpp), and the operating system's name for the environment line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/panel/kvr_panel.h"
#include "app/parameters/machine_type.h"
#include "app/run/kvr_program.h"
#include "app/run/program_version.h"
#include "frameworklib/core/app/update_package.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/core/system/write_filter.h"
#include "platform/drives/drive_map.h"
#include "platform/winsys/winsys.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kDryerMachineType = 6;
constexpr const char* kDryerPackage = "C:/Updates/QV-CalorA.pkg";
constexpr const char* kDryerProgram = "../Calor-A/QV-CDryer64.exe";
constexpr const char* kInstallerPackage = "C:/Updates/fw_update.pkg";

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

std::uint32_t ProgramVersion(std::int32_t log, const char* path) {
    const std::string file = qv::platform::mapDrivePath(path);
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    const std::uint32_t version = ReadAddressAfterKey(file, kVersionKey);
    if (version == 0) EventLogger::Instance().Printf(log, "%s: no readable \"%s\", no update", path, kVersionKey);
    return version;
}

std::string GetOsName() {
    // The Windows editions are told apart by the system's own version call, absent here.
    return "Unknown";
}

bool KvrProgram::UpdateDryer() {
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
