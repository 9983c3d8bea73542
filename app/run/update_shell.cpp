// The machine's shell replaced from the updates folder at the boot. Built once for each program: the x86
// program (ORUfw) has no shell self-update and leaves the installed version 0.
#include <filesystem>
#include <string>

#include "app/run/kvr_program.h"
#include "app/run/program_version.h"
#include "frameworklib/core/app/update_package.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/core/system/write_filter.h"
#include "platform/drives/drive_map.h"
#include "platform/services/service_settings.h"

#ifndef QV_X86
namespace {

namespace fs = std::filesystem;

constexpr const char* kNewShell = "C:/Updates/QV-Shell.exe";
constexpr const char* kShell = "C:/QV-Shell/QV-Shell.exe";
constexpr const char* kOldShell = "C:/QV-Shell/QV-Shell.old";
constexpr const char* kCopiedShell = "C:/QV-Shell/QV-Shell.new";
// The touch-screen service is started again by the new shell's first run.
constexpr const char* kTouchService = "TabletInputService";
constexpr std::uint32_t kServiceAutoStart = 1;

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

}  // namespace
#endif

void KvrProgram::UpdateShell(std::uint32_t& installed) {
    installed = 0;
#ifndef QV_X86
    if (!EmbeddedEditionSet()) return;
    const std::int32_t log = LogSource(LogMain);
    const std::uint32_t offered = ProgramVersion(log, kNewShell);
    installed = ProgramVersion(log, kShell);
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
#endif
}
