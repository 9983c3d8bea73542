#pragma once
// "Info_Firmware": the versions, the machine's identity and counters (a technician corrects the one and
// resets the others), update packages and parameter backups on a removable drive.
#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/core/system/file_list.h"
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_Info_Firmware : public QVFpage {
public:
    static constexpr int kVersionsId = 1623;
    static constexpr int kUpgradeId = 158;
    static constexpr int kBackupId = 159;
    static constexpr int kRestoreId = 160;
    static constexpr int kManufacturingId = 162;
    static constexpr int kInstallationDateId = 163;
    static constexpr int kOrderId = 164;
    static constexpr int kPowerCyclesId = 165;
    static constexpr int kPrintedMetersId = 169;
    static constexpr std::size_t kListMax = 32;
    static constexpr const char* kUpdatePackagePath = "C:/Updates/fw_update.pkg";

    UI_PAGE_Info_Firmware() : QVFpage("Info_Firmware") {}
    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void OnLeave() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The backup's file name for a drive, a manufacturing number and a date ("%y%m%d").
    static std::string BackupFileName(char drive, const std::string& manufacturingId, const std::string& date);

    char Drive() const { return drive_; }
    const std::vector<FileListEntry>& Backups() const { return backups_; }
    const std::vector<FileListEntry>& Packages() const { return packages_; }

private:
    void declareVersions(QVFpage* target);
    void declareIdentity(QVFpage* target);
    bool install();
    void backup();
    void restore();
    void editIdentity(int id);
    void resetCounter(int id);
    void redraw();

    char drive_ = 0;
    std::vector<FileListEntry> backups_;
    std::vector<FileListEntry> packages_;
};
