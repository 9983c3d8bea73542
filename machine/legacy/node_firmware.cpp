/*
 * Brings a PLC node's firmware up to date from an S-record file. UpdateNodeFirmware looks for a
 * file whose number differs from the node's, stops the bus, has CheckSrecFile read the file
 * through and only then starts the flash tool, up to three times. RunNodeFlashTool turns the
 * tool's output into progress on the status line and its exit code into the result that decides on
 * another run. The mutex guards just the configured tool path.
 */
#include "machine/legacy/node_firmware.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "flashtool/flash_result.h"
#include "frameworklib/core/app/update_package.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"
#include "platform/process/child_process.h"

namespace {

constexpr const char* kToolName = "PelorFlash";
constexpr std::uint32_t kReconnectDelayMs = 15000;
constexpr int kFlashRuns = 3;
constexpr int kFirstRetriedResult = 15;  // the CAN transfer failures may pass on another run


std::mutex toolPathMutex;
std::string toolPath;

// A null unit is allowed and logs nothing, as does a log level below 1.
template <class... Args>
void unitLog(QVFdrv* unit, const char* format, Args... args) {
    if (!unit || unit->LogLevel() < 1) return;
    EventLogger::Instance().Printf(unit->logSource, format, args...);
}

// Takes an int so that EOF, which is negative, falls through to -1 like any other non-digit.
int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two hexadecimal digits; -1 at the end of the file or on a character that is not a digit.
int readByte(std::FILE* f) {
    // Two separate statements fix the reading order; inside one expression the two fgetc calls
    // could run in either order.
    int hi = hexDigit(std::fgetc(f));
    int lo = hexDigit(std::fgetc(f));
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Tests only that the file opens for reading; whether it can run shows at tool.start.
bool isProgram(const std::string& path) {
    std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

}  // namespace

const char* NodeFlashResultText(int code) {
    return code >= 0 && code < qv::flash::FLASH_RESULT_COUNT ? qv::flash::FLASH_ResultText[code] : nullptr;
}

bool CheckSrecFile(QVFdrv* unit, const char* path) {
    std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) return false;
    bool ok = false;
    for (;;) {
        int start = std::fgetc(f);
        if (start == EOF) break;  // no end record
        if (start != 'S') {
            unitLog(unit, "SREC(%s) Invalid format", path);
            break;
        }
        int type = std::fgetc(f);
        int count = readByte(f);
        if (type == EOF || count < 0) {
            unitLog(unit, "SREC(%s) Invalid format", path);
            break;
        }
        std::uint8_t sum = static_cast<std::uint8_t>(count);
        bool bad = false;
        // The count includes the checksum byte, so count - 1 bytes are summed here: with a count
        // of 3, two bytes.
        for (int i = 0; i + 1 < count && !bad; ++i) {
            int b = readByte(f);
            if (b < 0) bad = true;
            else sum = static_cast<std::uint8_t>(sum + b);
        }
        int checksum = bad ? -1 : readByte(f);
        if (bad || checksum < 0) {
            unitLog(unit, "SREC(%s) Invalid format", path);
            break;
        }
        // The checksum is the ones' complement of the low byte of the sum, count included:
        // S9030000FC sums to 03, and its complement is FC.
        if (checksum != static_cast<std::uint8_t>(~sum)) {
            unitLog(unit, "SREC(%s) Wrong checksum", path);
            break;
        }
        // Skips the two line-end characters, CR LF. With a single one, the next record's 'S' would
        // be swallowed and that record rejected.
        std::fgetc(f);
        std::fgetc(f);
        if (type >= '7') {
            ok = true;
            break;
        }
    }
    std::fclose(f);
    return ok;
}

void SetNodeFlashToolPath(const std::string& path) {
    std::lock_guard lock(toolPathMutex);
    toolPath = path;
}

std::string FindNodeFlashTool() {
    {
        std::lock_guard lock(toolPathMutex);
        // A configured path that does not open gives an empty answer; there is no fall back to the
        // search.
        if (!toolPath.empty()) return isProgram(toolPath) ? toolPath : std::string();
    }
    // As a bare program name is found on the original platform: beside the program, then along the path.
    return qv::process::FindProgram(kToolName);
}

int RunNodeFlashTool(QVFdrv* unit, const char* progressText, int node, const char* path, bool reset) {
    FieldBus::WaitRestartDelay();
    std::string program = FindNodeFlashTool();
    std::string file = path ? path : "";
    std::string nodeArgument = "-node=" + std::to_string(node);
    unitLog(unit, "PelorFlash %s %s %s", reset ? "-reset" : "", nodeArgument.c_str(), file.c_str());
    // Each part is its own argument, so a file path with blanks reaches the tool whole.
    std::vector<std::string> arguments{kToolName};
    if (reset) arguments.push_back("-reset");
    arguments.push_back(nodeArgument);
    arguments.push_back(file);
    qv::process::ChildProcess tool;
    if (program.empty() || !tool.start(program, arguments)) {
        unitLog(unit, "PelorFlash %s", NodeFlashResultText(kNodeFlashPipeError));
        return kNodeFlashPipeError;
    }

    // Without its verbose switch the tool prints one dot per percent sent: the count reads as a percentage.
    int count = 0;
    // Output is read to its end before wait(), since a child whose output nobody reads can stall.
    // The 40th character shows as 40%.
    for (char c; tool.readByte(c);) {
        ++count;
        char status[160];
        std::snprintf(status, sizeof status, "%s %d%%", progressText ? progressText : "", count);
        QVFauto::PostStatus(status);
    }
    int result = tool.wait();
    if (result == 0) {
        QVFauto::PostStatus("Update done: reconnecting...");
    } else if (const char* text = NodeFlashResultText(result)) {
        unitLog(unit, "PelorFlash %s", text);
    } else {
        unitLog(unit, "PelorFlash exit code %d", result);
    }
    // Failed runs wait here too, so three runs spend 45 s on this; only a tool that did not start
    // skips it.
    qvf::control::SleepMs(kReconnectDelayMs);
    return result;
}

int UpdateNodeFirmware(QVFdrv* unit, const char* baseName, int version, int node, const char* progressText) {
    std::string path;
    int latest = FindLatestUpdate(baseName, "mhx", &path);
    // Any difference counts, not just a higher number: file 12 is written over version 14.
    if (latest == 0 || latest == version) return -1;
    // Reached only when an update is due; the bus is then already stopped when a bad file is
    // reported.
    FieldBus::Stop();
    if (!CheckSrecFile(unit, path.c_str())) return qvfdrv::InitInvalidFirmware;
    for (int run = 0; run < kFlashRuns; ++run) {
        // Only the first run passes -reset.
        int result = RunNodeFlashTool(unit, progressText, node, path.c_str(), run == 0);
        if (result == 0) return qvfdrv::InitRestart;
        // A result of 4 gives up after one run, while 15 or above is tried again until the three
        // runs are used up.
        if (result < kFirstRetriedResult) break;
    }
    return qvfdrv::InitUpgradeFailed;
}
