/*
 * Holds two constant tables that tell the start-up code which web handlers to make and in which
 * order. The application's table carries names alone, because those handlers register their own
 * routes. The framework's table adds URL patterns, an access level and a route table to each name.
 * Both are handed out as spans over static storage, so nothing is copied and the views stay valid
 * for the whole run.
 */
#include "app/run/web_routes.h"

namespace {

constexpr const char* kApplicationHandlers[] = {
    "QVF_HTTP_HTML_MainMenu",          "QVF_HTTP_HTML_Printer_Info",       "QVF_HTTP_XJ_Printer_Info",
    "QVF_HTTP_XJ_Printer_Usage",       "QVF_HTTP_HTML_Printer_Status",     "QVF_HTTP_CMD_PowerOff",
    "QVF_HTTP_CMD_AbortJob",           "QVF_HTTP_CMD_PauseJob",            "QVF_HTTP_XJ_InkConfig",
    "QVF_HTTP_HTML_InkUsage",          "QVF_HTTP_HTML_Heads",              "QVF_HTTP_XJ_Heads",
    "QVF_HTTP_HTML_PrintJob_List",     "QVF_HTTP_JSON_PrintJob_Details",   "QVF_HTTP_HTML_EventLog",
    "QVF_HTTP_HTML_EventLog_Settings", "QVF_HTTP_BINARY_Environment_Data", "QVF_HTTP_XJ_Environment_Info",
    "QVF_HTTP_HTML_Waveform_Editor",   "QVF_HTTP_JSON_Waveform_List",      "QVF_HTTP_JSON_Waveform_Load",
    "QVF_HTTP_XJ_Status",              "QVF_HTTP_XJ_JobDetails",           "QVF_HTTP_XJ_InkUsage",
    "QVF_HTTP_XJ_JobList",             "QVF_HTTP_XJ_EventsLog",
};
// Stops the build when an entry is added or dropped without changing the count; the header's
// comment quotes the same number.
static_assert(std::size(kApplicationHandlers) == 26);

// The backup download and the two restore steps hand out or replace every parameter file and restart the
// program: they need the level of the parameter command, not that of a visitor.
constexpr std::int8_t kParameterLevel = 4;

// One row can serve several URLs: "/xml/devices;/json/devices" gives one handler two patterns,
// while "/log.html*" is a prefix route. "/restore" has no '*', so "/restore_selection" needs a row
// of its own. Changing kParameterLevel moves the four rows that use it together; the other levels
// are written out row by row.
constexpr WebRoute kFrameworkRoutes[] = {
    {"QVF_HTTP_HTML_Root", "/", 0, 1},
    {"QVF_HTTP_HTML_MachineInfo", "/info.html", 0, 1},
    {"QVF_HTTP_XJ_DevicesVersions", "/xml/devices;/json/devices", 0, 0},
    {"QVF_HTTP_HTML_Log_Activity", "/log.html*", 0, 1},
    {"QVF_HTTP_JSON_Log_Debug", "/json/logs/debug*", 0, 1},
    {"QVF_HTTP_BINARY_Log_Download", "/Logs-*", 0, 1},
    {"QVF_HTTP_HTML_Parameters", "/parameters", 0, 1},
    {"QVF_HTTP_JSON_Parameters_List", "/json/parms", 0, 1},
    {"QVF_HTTP_JSON_Parameters_BackupInfo", "/json/backupname", 0, 1},
    {"QVF_HTTP_BINARY_Parameters_Backup", "/Backup-*", kParameterLevel, 1},
    {"QVF_HTTP_CMD_Parameters_Set", "/set_parm?*", kParameterLevel, 1},
    {"QVF_HTTP_HTML_Parameters_RestoreSelection", "/restore_selection", kParameterLevel, 1},
    {"QVF_HTTP_HTML_Parameters_Restore", "/restore", kParameterLevel, 1},
    {"QVF_HTTP_HTML_AccessControl", "/access*", 1, 1},
    {"QVF_HTTP_HTML_RemoteDisplay", "/remote*", 5, 0},
    {"QVF_HTTP_HTML_AUTOmonitor", "/auto_monitor", 4, 1},
    {"QVF_HTTP_JSON_AUTOmonitorData", "/json/auto_monitor", 0, 1},
    {"QVF_HTTP_HTML_PIDmonitor", "/pid_monitor", 5, 1},
    {"QVF_HTTP_JSON_PIDmonitorData", "/json/pid_monitor", 0, 1},
    {"QVF_HTTP_HTML_PHASEmonitor", "/phase_monitor*", 4, 1},
    {"QVF_HTTP_JSON_PHASEmonitorData", "/json/phase_monitor", 0, 1},
    {"QVF_HTTP_HTML_PDOmonitor", "/pdo_monitor?*", 4, 1},
    {"QVF_HTTP_JSON_PDOmonitorData", "/json/pdo_monitor?*", 0, 1},
    {"QVF_HTTP_DUMP_RegisteredErrorsList", "/errors", 0, 1},
};
static_assert(std::size(kFrameworkRoutes) == 24);

}  // namespace

std::span<const char* const> ApplicationWebHandlers() { return kApplicationHandlers; }
std::span<const WebRoute> FrameworkWebRoutes() { return kFrameworkRoutes; }
