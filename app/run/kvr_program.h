#pragma once
// The program's application object: the application (app/kvr_app.h) with what calls the network services, the
// main panel and the pages: the run, the boot thread, the parameter declarations and the boot's program updates.
// The construction function (global_objects.h) makes it; the framework's start-up calls its virtual slots.
#include <cstdint>
#include <string>

#include "app/kvr_app.h"

class KvrProgram : public KvrApp {
public:
    std::int32_t Run() override;
    void BootThread() override;
    void DeclareParameters() override;
    // Run once the panel's loop ended with the result (a signal ends it as Esc does): the machine's stop asked for,
    // the boot thread ended, then FinishRun. opened: the panel's window was opened.
    std::int32_t EndRun(std::int32_t result, bool opened);
    // Run after the panel's loop (its steps 12 to 16): the exit code of the loop's result.
    std::int32_t FinishRun(std::int32_t result);

    // The shell self-update: only on an embedded edition; installed: the installed shell's packed version.
    // A due update ends the process (a restart follows); a failed one leaves the shell working and logs.
    void UpdateShell(std::uint32_t& installed);
    // The dryer program's update (machine type 6, embedded edition): true when the program must end for
    // the installer ("fw_update.pkg" written, the panel's loop ended with kResultUpdate).
    bool UpdateDryer();
    // Removes what writers stopped before their rename left beside the data files, the media presets, the
    // waveforms and the update package (app/run/stale_temporaries.cpp); before anything writes them.
    void RemoveStaleTemporaries();
};

// The operating system's name for the environment line: "Windows 10", "Windows 7" or "Unknown".
std::string GetOsName();
