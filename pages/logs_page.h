#pragma once
// "LogsPage": the event log in the main window's log window, the zipped log folder backed up to the removable
// drive "d:", the head controllers' status asked for, and for the highest levels the belt and roll graph.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_LogsPage : public QVFpage {
public:
    static constexpr int kCloseId = 1450, kBackupId = 1442, kFirstControllerId = 1445, kAllControllersId = 1449,
                         kGraphId = 1687;
    static constexpr int kControllerButtons = 4;
    static constexpr const char* kBackupCaption = "Backup\nlogs";
    static constexpr const char* kBackupFailed = "Backup failed!";

    UI_PAGE_LogsPage() : QVFpage("LogsPage") {}
    void DeclareControls(QVFpage* target) override;
    void DrawBackground(QVFwnd* window) override;
    void OnShow() override;
    void OnLeave() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // "d:/Logs-<order>-<yymmdd>.zip": the order number with the characters a file name cannot hold made '_',
    // the installation date as local year, month and day.
    static std::string BackupName(const char* orderNumber, std::size_t size, std::time_t installation);
    // Writes the zipped log folder to "d:"; false (logged) when there was no archive or it could not be written.
    bool BackupLogs();

    // The zipped log folder (tests replace it); null: the event logger's.
    std::function<std::optional<std::vector<std::uint8_t>>()> archiveLogs;
};
