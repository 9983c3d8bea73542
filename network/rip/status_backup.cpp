/*
 * Has the application build the backup image and returns its bytes; with no application or no
 * image it logs the failure and returns an empty vector.
 */
#include "network/rip/status_backup.h"

#include <memory>

#include "app/kvr_app.h"
#include "frameworklib/core/backup/backup_image.h"
#include "network/rip/netw_log.h"

namespace rip {

std::vector<std::uint8_t> StatusPortBackup() {
    KvrApp* app = KvrApp::Instance();
    std::unique_ptr<backup::BackupImage> image = app ? app->BuildBackupWithoutUsers() : nullptr;
    if (!image) {
        NetwLog("Parameters backup failed: no backup image could be built");
        return {};
    }
    return backup::BackupImageBytes(*image);
}

}  // namespace rip
