#pragma once
// The inks of the machine: the ink list (the waveform names a channel may choose), the channels' in-use
// flags and the ink-usage list ("inkusage.dat", one row per ink ever loaded on a channel). One lock guards
// them, shared with the print engine's job end, which adds its totals here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/data/ink_parameters.h"
#include "app/data/print_job_record.h"

#pragma pack(push, 1)
struct InkUsageRecord {
    char Name[32];
    std::uint8_t Color;
    std::uint8_t Channel;  // channel number + 1 where the ink is loaded now, 0 on no channel
    std::uint8_t reserved[34];
    std::uint32_t Created;     // 0 for rows rebuilt from the job records
    std::uint32_t LastReload;  // the latest reload that found the ink on a channel
    std::uint32_t Soft;
    std::uint32_t Normal;
    std::uint32_t Strong;
    double ToPrint;
};
#pragma pack(pop)
static_assert(sizeof(InkUsageRecord) == 96);
static_assert(offsetof(InkUsageRecord, Channel) == 33 && offsetof(InkUsageRecord, Created) == 68);
static_assert(offsetof(InkUsageRecord, Soft) == 76 && offsetof(InkUsageRecord, ToPrint) == 88);

class InkTable {
public:
    static constexpr const char* kUsageFile = "inkusage.dat";
    // The waveform folders the ink list is built from, and the ending of a waveform file's name.
    static constexpr const char* kWaveformFolders[] = {"Inks", "Inks/WFtest"};
    static constexpr const char* kWaveformSuffix = ".wf";
    static constexpr const char* kNotSet = "Not set";
    // The ink list holds at most this many names, "Not set" included.
    static constexpr std::size_t kListNames = 79;
    static constexpr std::size_t kNameSize = 32;

    // Reads "inkusage.dat", or rebuilds it from the job records and writes it.
    void LoadUsage(const std::vector<PrintJobRecord>& jobs);
    // Writes the whole usage list; true when it was written.
    bool SaveUsage();
    // Writes the usage list when it changed in memory since it was read or written.
    bool SaveUsageIfChanged();
    // Brings the ink list, the in-use flags, the dual-CMYK mode and the usage rows into line with the ink
    // set; the set's names and mode are corrected in place.
    void Reload(InkSet& set, bool follow, std::int64_t now);
    // Builds the ink list from the waveform folders alone (the job loader needs it before the first reload).
    void BuildList();
    // The job end: each in-use channel's ink used for printing goes to the usage row of its ink.
    void AddJobTotals(const PrintJobRecord& job);
    // Ink one job used for printing, on the usage row of its ink and colour index (a new row when none).
    void AddPrinted(const std::string& ink, int colour, float ml);
    // One cleaning of the strength (0 soft, 1 normal, 2 strong) on the row of the ink and colour index; false
    // when there is no such row (nothing is added).
    bool CountCleaning(const std::string& ink, int colour, int strength);

    std::vector<InkUsageRecord> Usage() const;
    std::vector<std::string> List() const;
    std::array<bool, 8> InUse() const;
    bool DualDetected() const;

private:
    InkUsageRecord& rowFor(const std::string& fullName, int colour);
    void buildList();

    mutable std::mutex mutex_;
    std::vector<InkUsageRecord> usage_;
    std::vector<std::string> list_{kNotSet};
    std::array<bool, 8> inUse_{};
    bool dual_ = false;
    bool changed_ = false;
};
