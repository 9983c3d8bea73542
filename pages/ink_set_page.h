#pragma once
// "InkSet": each ink channel's ink type (its waveform) and display colour, the channels' disable switches,
// the dual CMYK mode, the nozzle activation settings and the install of new waveform files from the removable
// drive. A changed ink reloads the ink tables and the print modes and downloads the waveforms to the heads on
// the command thread.
#include <string>
#include <vector>

#include "frameworklib/core/system/file_list.h"
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_InkSet : public QVFpage {
public:
    static constexpr const char* kWaveformMask = "D:/Waveforms/*.wf";
    static constexpr const char* kWaveformFolder = "D:/Waveforms/";
    // The folder the ink list and the head downloads read ("C:/Firmware/Inks" on the machine's own PC, where
    // the program runs in "C:/Firmware"; here the data root is the program's folder).
    static constexpr const char* kInkFolder = "C:/Inks/";
    // At most this many files are offered for install.
    static constexpr std::size_t kOfferedFiles = 32;

    UI_PAGE_InkSet() : QVFpage("InkSet") {}
    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void OnLeave() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The waveform files found at the last refresh.
    const std::vector<FileListEntry>& Waveforms() const { return waveforms_; }
    // Copies the named file of the drive's waveform folder into the ink folder (through a temporary file),
    // commits it and reloads the inks; false (logged) when it could not be copied, and then nothing else is
    // done.
    static bool InstallWaveform(const std::string& name);

private:
    std::vector<FileListEntry> waveforms_;
};
