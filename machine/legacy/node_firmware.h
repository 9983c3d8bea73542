#pragma once
// Firmware of the legacy PLC nodes: the S-record check, the flash tool run as a child process, and the
// three-run update procedure both legacy units follow at their bus start.
#include <cstdint>
#include <string>

class QVFdrv;

// The flash tool's result texts by exit code (0 to 18), null outside them; 4 is the controller's own "could not start".
const char* NodeFlashResultText(int code);
constexpr int kNodeFlashPipeError = 4;

// True when the file is well formed record by record up to its end record (type 7, 8 or 9).
bool CheckSrecFile(QVFdrv* unit, const char* path);

// Runs "PelorFlash [-reset] -node=<n> <file>" and answers its exit code, or 4 when it cannot be started.
// Progress goes to the machine status line; blocks for the run and 15 s more.
int RunNodeFlashTool(QVFdrv* unit, const char* progressText, int node, const char* path, bool reset);

// Where the flash tool is taken from: empty (the default) looks in this program's own folder, then along
// PATH; tests name a program of their own.
void SetNodeFlashToolPath(const std::string& path);
// The tool that a run would start, empty when there is none.
std::string FindNodeFlashTool();

// The update procedure: -1 when no update is due (no file, or its number equals the version), else the
// init answer 1 (written, restart the bus), 4 (bad file) or 6 (the tool failed).
int UpdateNodeFirmware(QVFdrv* unit, const char* baseName, int version, int node, const char* progressText);
