/*
 * Keeps the ink consumption table, the list of selectable waveforms and the state derived from the
 * loaded ink set. LoadUsage reads the consumption file or rebuilds it from the print jobs. Reload
 * then settles the dual mode, the columns in use and the channel of each usage row, and the
 * counting methods add to those rows. All of it is guarded by mutex_, which the public methods
 * take and the helpers rowFor and buildList expect to be held. Changes are only marked in changed_
 * until one of the save methods writes them.
 */
#include "app/data/ink_table.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>

#include "app/data/record_file.h"
#include "frameworklib/core/log/event_logger.h"
#include "state/ink_names.h"
#include "state/machine_model.h"

namespace {

constexpr const char* kTextWaveform = ".txt.wf";
constexpr const char* kRetiredInkFiles[] = {"Inks/[S] Sensient Elvajet SY170.wf.test",
                                            "Inks/[S] Sensient Elvajet SY170.wf"};
// Colour indexes of the four inks that must each appear twice for a dual set.
constexpr int kBlack = 1, kCyan = 8, kMagenta = 11, kYellow = 6;

std::int32_t logSource() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    return source;
}

// The waveform names of one folder, in the order found.
std::vector<std::string> waveformNames(const char* folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that is missing or cannot be read ends the loop at once and gives no names, without
    // an exception.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file.empty() || file[0] == '.' || !file.ends_with(InkTable::kWaveformSuffix) ||
            file.find(kTextWaveform) != std::string::npos)
            continue;
        // A separate error code, so that one unreadable file is skipped without ending the walk
        // through the folder.
        std::error_code fileError;
        if (!it->is_regular_file(fileError) || it->file_size(fileError) == 0 || fileError) continue;
        std::string name = file.substr(0, file.rfind('.'));
        // Cut to what a name field holds with its terminating zero, so the listed name equals the
        // stored one.
        if (name.size() >= InkTable::kNameSize) name.resize(InkTable::kNameSize - 1);
        names.push_back(name);
    }
    return names;
}

}  // namespace

// Finds the row for a name and colour, or adds a zeroed one. The caller holds mutex_, and the
// reference is good only until the next row is added. The colour must fit in 0..255: 300 would be
// stored as 44 and not be found again.
InkUsageRecord& InkTable::rowFor(const std::string& fullName, int colour) {
    // Names are kept as their field holds them, so a long one finds its row again.
    const std::string name = fullName.substr(0, kNameSize - 1);
    for (InkUsageRecord& r : usage_)
        if (r.Color == colour && datafile::TextOf(r.Name) == name) return r;
    InkUsageRecord& r = usage_.emplace_back();
    std::memset(&r, 0, sizeof r);
    datafile::SetText(r.Name, name);
    r.Color = static_cast<std::uint8_t>(colour);
    return r;
}

void InkTable::LoadUsage(const std::vector<PrintJobRecord>& jobs) {
    std::lock_guard lock(mutex_);
    // An existing file always wins, and the jobs are then ignored.
    if (datafile::Exists(kUsageFile)) {
        usage_ = datafile::ReadAll<InkUsageRecord>(kUsageFile);
        for (InkUsageRecord& r : usage_) datafile::Terminate(r.Name);
        changed_ = false;
        return;
    }
    usage_.clear();
    for (const PrintJobRecord& job : jobs) {
        // A job record's colour count is not trusted beyond the eight ink entries read here.
        const int colours = std::min<int>(job.ColorCount, 8);
        for (int i = 0; i < colours; ++i) {
            const PrintJobInk& ink = job.Inks[i];
            InkUsageRecord& r = rowFor(datafile::TextOf(ink.Type), ink.Color);
            r.ToPrint += ink.ToPrint;
            r.Soft += ink.Soft;
            r.Normal += ink.Normal;
            r.Strong += ink.Strong;
        }
    }
    // Names that begin with '[' are left as they are; the others are passed through the rename
    // table.
    for (InkUsageRecord& r : usage_)
        if (r.Name[0] != '[') datafile::SetText(r.Name, NewInkName(datafile::TextOf(r.Name)));
    EventLogger::Instance().Printf(logSource(), "%s rebuilt from %d print jobs: %d inks", kUsageFile,
                                   static_cast<int>(jobs.size()), static_cast<int>(usage_.size()));
    // A failed write leaves the flag set, so SaveUsageIfChanged tries again.
    changed_ = !datafile::ReplaceAll(kUsageFile, usage_);
}

bool InkTable::SaveUsage() {
    std::lock_guard lock(mutex_);
    changed_ = !datafile::ReplaceAll(kUsageFile, usage_);
    return !changed_;
}

bool InkTable::SaveUsageIfChanged() {
    std::lock_guard lock(mutex_);
    if (!changed_) return true;
    changed_ = !datafile::ReplaceAll(kUsageFile, usage_);
    return !changed_;
}

// Takes no lock, because Reload calls it with mutex_ already held.
void InkTable::buildList() {
    // The "not set" choice comes first and counts towards kListNames, so it is never the one cut
    // off.
    std::vector<std::string> names{kNotSet};
    for (std::size_t f = 0; f < std::size(kWaveformFolders); ++f) {
        std::vector<std::string> found = waveformNames(kWaveformFolders[f]);
        // The main folder's names are sorted by byte value; the test folder's keep the order found. (By index: two
        // equal string literals need not share an address.)
        if (f == 0) std::sort(found.begin(), found.end());
        names.insert(names.end(), found.begin(), found.end());
    }
    // The test folder's names were added last, so they are the first to be dropped.
    if (names.size() > kListNames) {
        for (std::size_t i = kListNames; i < names.size(); ++i)
            EventLogger::Instance().Printf(logSource(), "ink list full: waveform \"%s\" left out", names[i].c_str());
        names.resize(kListNames);
    }
    list_ = std::move(names);
}

void InkTable::BuildList() {
    std::lock_guard lock(mutex_);
    buildList();
}

// Works on the caller's set and changes it: new ink names, the settled dual mode and, on one
// model, the mirrored columns. Nothing here writes the set back to the parameters. The order
// matters, since the steps below compare the names and colours that the earlier ones settle.
void InkTable::Reload(InkSet& set, bool follow, std::int64_t now) {
    std::lock_guard lock(mutex_);
    // Renamed first, so that an old and a new name of the same ink count as equal in the pair
    // check and find the same usage row.
    for (InkChannelSetting& ch : set.channels) ch.name = NewInkName(ch.name);
    for (const char* file : kRetiredInkFiles) std::remove(file);

    const bool previous = dual_;
    dual_ = false;
    const int colours = std::clamp(set.numberOfColors, 0, 8);
    if (colours == 8) {
        int perColour[256] = {};
        // The mask keeps any colour value inside the array; -1 counts under 255.
        for (const InkChannelSetting& ch : set.channels) ++perColour[ch.colour & 0xff];
        // Four colours twice each account for all eight channels, so no other colour can be
        // present.
        dual_ = perColour[kBlack] == 2 && perColour[kCyan] == 2 && perColour[kMagenta] == 2 && perColour[kYellow] == 2;
        // Both channels of a colour must also carry the same ink; two blacks with different names
        // are not a dual set.
        for (int colour : {kBlack, kCyan, kMagenta, kYellow}) {
            const std::string* first = nullptr;
            for (const InkChannelSetting& ch : set.channels) {
                if (ch.colour != colour) continue;
                if (!first) first = &ch.name;
                else if (*first != ch.name) dual_ = false;
            }
        }
    }
    // The order of these steps sets the priority: no detected pairs turns the mode off, following
    // a change takes the new result, and the force option overrides both.
    if (!dual_) set.dualMode = 0;
    // With follow, a set that has just become dual turns mode 0 into 1; without it, 0 stays off.
    if (follow && dual_ != previous) set.dualMode = dual_;
    if (set.forceDual) set.dualMode = 1;
    // Mode 2 gets this far only when the pairs were found, because otherwise it is already 0, so
    // it always becomes 1 here.
    if (set.dualMode == 2) {
        EventLogger::Instance().Printf(logSource(), "DUALcmyk override parameter forced to %d", dual_ ? 1 : 0);
        set.dualMode = dual_;
    }

    buildList();

    // Columns beyond the number of colours stay unused, whatever their channels hold.
    inUse_.fill(false);
    for (int c = 0; c < colours; ++c)
        inUse_[c] = set.channels[c].name != kNotSet && set.channels[c].colour != 0;
    // The RE3's second heads print the colours mirrored in columns 7..4.
    if (static_cast<MachineModel>(set.model) == MachineModel::Re3 && set.numberOfHeads == 2) {
        // Column 4 copies column 3 and column 7 copies column 0. The sources lie in 0..3 and are
        // not written, so the order does not matter.
        for (int c = 4; c < 8; ++c) {
            inUse_[c] = inUse_[7 - c];
            set.channels[c].colour = set.channels[7 - c].colour;
            set.channels[c].name = set.channels[7 - c].name;
        }
        set.dualMode = 1;
    }

    // Cleared first, so that an ink no longer loaded does not keep its old channel.
    for (InkUsageRecord& r : usage_) r.Channel = 0;
    for (int c = 0; c < colours; ++c) {
        // A grown table shows that rowFor added the row, which decides between the creation and
        // the reload time.
        const std::size_t before = usage_.size();
        InkUsageRecord& r = rowFor(set.channels[c].name, set.channels[c].colour);
        if (usage_.size() != before) r.Created = static_cast<std::uint32_t>(now);
        else r.LastReload = static_cast<std::uint32_t>(now);
        // Two channels with the same ink and colour share one row, which keeps the higher number:
        // channels 1 and 8 alike leave 8.
        r.Channel = static_cast<std::uint8_t>(c + 1);
    }
    changed_ = true;
}

void InkTable::AddJobTotals(const PrintJobRecord& job) {
    std::lock_guard lock(mutex_);
    const int colours = std::min<int>(job.ColorCount, 8);
    for (int i = 0; i < colours; ++i) {
        // Tested by position in the job, so an ink whose column is not in use now is not counted.
        if (!inUse_[i]) continue;
        const PrintJobInk& ink = job.Inks[i];
        if (!(ink.ToPrint >= 0)) continue;  // NaN or negative amounts are no ink
        rowFor(datafile::TextOf(ink.Type), ink.Color).ToPrint += ink.ToPrint;
        changed_ = true;
    }
}

void InkTable::AddPrinted(const std::string& ink, int colour, float ml) {
    if (!(ml >= 0) || ml > 100000) return;  // NaN, negative or absurd amounts are no ink
    std::lock_guard lock(mutex_);
    // An ink without a row gets one here, unlike in CountCleaning.
    rowFor(ink, colour).ToPrint += ml;
    changed_ = true;
}

// Strength 0 is soft, 1 normal and 2 strong. False means that nothing was counted, either for a
// strength outside that range or for an ink without a row.
bool InkTable::CountCleaning(const std::string& ink, int colour, int strength) {
    if (strength < 0 || strength > 2) return false;
    std::lock_guard lock(mutex_);
    // Cut as in rowFor, or a long name would not match its stored form.
    const std::string name = ink.substr(0, kNameSize - 1);
    for (InkUsageRecord& r : usage_) {
        if (r.Color != colour || datafile::TextOf(r.Name) != name) continue;
        ++(strength == 0 ? r.Soft : strength == 1 ? r.Normal : r.Strong);
        changed_ = true;
        return true;
    }
    return false;
}

// This and the getters below return copies, so the caller can go through them after the lock is
// released.
std::vector<InkUsageRecord> InkTable::Usage() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

std::vector<std::string> InkTable::List() const {
    std::lock_guard lock(mutex_);
    return list_;
}

std::array<bool, 8> InkTable::InUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

bool InkTable::DualDetected() const {
    std::lock_guard lock(mutex_);
    return dual_;
}
