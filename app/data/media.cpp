/*
 * Moves the single record of settings in use, CurrentMediaRecord, to and from preset files, and
 * mirrors the preset folder into a fixed array of name slots. A load checks a file, corrects its
 * values, refreshes the bound parameters, sets the current name and rescans the folder; a save
 * writes the record as it stands. Creating and deleting a preset are sequences of these steps.
 * Load and save are linked by one remembered name: a damaged preset is marked there and saves to
 * it are refused, until a successful load, a new preset of that name or a deletion clears the
 * mark.
 */
#include "app/data/media.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/data/record_file.h"
#include "app/parameters/status_parameters.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/ui/qvfpanel.h"

// The scan writes MediaPresetNames up to and including index kMaxMediaNames, the last entry being
// the closing null, so the two limits have to change together.
static_assert(kMaxMediaNames == kMaxMediaPresetNames, "the media list fills the choice list of the current name");

namespace {

constexpr const char* kCurrentNameKey = "Status.CurrentMediaName";
constexpr const char* kPrintingWidthKey = "Motion.Carriage.PrintingWidth";
constexpr const char* kNewMediaPrompt = "<New media>";
constexpr const char* kDeleteMediaPrompt = "<Delete media>";
// Characters the keyboard refuses in a new name.
constexpr const char* kRefusedNameCharacters = "\\?/@:><%*";
// The parameters bound to the record's fields, refreshed from it after a load.
constexpr int kRecordParmIds[] = {176, 177, 181, 195, 187, 188, 189, 190, 204, 203, 178, 179, 180};

std::int32_t logSource() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    return source;
}

// The finished text goes through "%s", because a percent sign in a file name would otherwise be
// read by Printf as a format.
template <class... Args>
void logLine(fmt::format_string<Args...> format, Args&&... args) {
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    EventLogger::Instance().Printf(logSource(), "%s", text.c_str());
}

// The list's slots, pointed to by the choice list of the current name.
char listSlots[kMaxMediaNames + 1][kMediaNameSize];
// Counts "Default" too. It is 0 until the first scan, and MEDIA_ListName then returns null for
// every index.
std::size_t listCount = 0;

// The preset whose last load failed: no save writes over its file until it loads again.
std::mutex failedMutex;
std::string failedName;

// An empty name clears the mark.
void setFailed(const std::string& name) {
    std::lock_guard lock(failedMutex);
    failedName = name;
}
bool isFailed(const std::string& name) {
    std::lock_guard lock(failedMutex);
    return !failedName.empty() && failedName == name;
}

std::string presetPath(const std::string& name) { return std::string(kMediaFolder) + "/" + name; }

// A name that can be a preset file of the folder and a slot of the list.
bool usableName(const std::string& name) {
    // A name of 63 bytes passes and one of 64 does not, as the slot needs a closing zero. The
    // leading dot is kept for the copies of damaged presets and also rules out "." and ".."; a
    // separator would lead to another folder.
    return !name.empty() && name.size() < kMediaNameSize && name[0] != '.' &&
           name.find_first_of("/\\") == std::string::npos;
}

// False, logged, for a name no preset can have.
bool checkName(const std::string& name) {
    if (usableName(name)) return true;
    logLine("Media: no preset can be named \"{:.63}\"", name);
    return false;
}

// Uses the parameter when it is registered and the status field behind it otherwise.
// MEDIA_CurrentName chooses in the same way, so both must keep the same order.
void setCurrentName(const std::string& name) {
    if (QVFparm* parm = QVFparm::Find(kCurrentNameKey)) parm->SetText(name.c_str());
    else datafile::SetText(StatusParms.CurrentMediaName, name);
}

// Without the parameter the width counts as 0, and a loaded record's positive width is then
// lowered to 0.
double printingWidth() {
    QVFparm* parm = QVFparm::Find(kPrintingWidthKey);
    return parm ? parm->Value() : 0;
}

// The result of Get is used untested, so the listed ids have to be registered before the first
// load or the first scan that creates "Default".
void refreshRecordParms() {
    for (int id : kRecordParmIds) ParmRegistry.Get(id)->ReadBack();
}

// Keeps a damaged preset's bytes beside it, where the scan does not list them.
void keepDamagedCopy(const std::string& name) {
    std::error_code ec;
    std::string copy = presetPath("." + name + ".bad");
    // A later damaged load overwrites the earlier copy, so there is at most one per preset. For
    // "Silk" it is "Media/.Silk.bad".
    std::filesystem::copy_file(presetPath(name), copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) logLine("Media: {} could not be kept as {}: {}", name, copy, ec.message());
}

}  // namespace

// The record's memory is the file format: changing the size or order of MediaRecord's fields
// changes what existing presets mean. The CRC covers exactly the bytes that MEDIA_Load checks.
std::string MEDIA_FileBytes(const MediaRecord& record) {
    std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
    std::uint32_t crc = Crc32(&record, sizeof record);
    bytes.append(reinterpret_cast<const char*>(&crc), sizeof crc);
    return bytes;
}

std::string MEDIA_CurrentName() {
    if (QVFparm* parm = QVFparm::Find(kCurrentNameKey)) return parm->TextCopy(false);
    return datafile::TextOf(StatusParms.CurrentMediaName);
}

std::size_t MEDIA_ListCount() { return listCount; }

// The pointer leads into a slot that the next scan clears and refills, so a caller that needs the
// name for longer must copy it.
const char* MEDIA_ListName(std::size_t index) { return index < listCount ? listSlots[index] : nullptr; }

// The signature suits qsort, and the comparison stops after 64 bytes even if no zero was met.
int MEDIA_CompareNames(const void* a, const void* b) {
    return std::strncmp(static_cast<const char*>(a), static_cast<const char*>(b), kMediaNameSize);
}

int MEDIA_FileStat(const char* path, struct stat* out) { return ::stat(path, out) == 0 ? 0 : -1; }

// Decides by size alone. With a 104-byte record, 108 bytes count as finished, 104 bytes get the
// CRC, and 60 bytes are only logged. Whether a CRC already there is right is left to MEDIA_Load.
int MEDIA_AppendCrc(const char* path, std::size_t recordSize) {
    struct stat st {};
    if (MEDIA_FileStat(path, &st) != 0) return -1;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == recordSize + 4) return 1;
    if (size != recordSize) {
        // Only a file of an older version (the record without its CRC) is completed; anything else is
        // damaged, and the load reports it.
        logLine("Media: {} has {} bytes, not completed", path, size);
        return 1;
    }
    datafile::RecordRead read = datafile::ReadRecords(path, recordSize, 1);
    if (read.count != 1) return -1;
    std::uint32_t crc = Crc32(read.bytes.data(), recordSize);
    read.bytes.insert(read.bytes.end(), reinterpret_cast<const char*>(&crc), reinterpret_cast<const char*>(&crc) + 4);
    if (!datafile::Replace(path, read.bytes.data(), read.bytes.size())) return -1;
    logLine("Media: {} completed with its CRC", path);
    return 1;
}

// The presets' folder made when missing; false (logged with the reason) when it cannot be.
bool makeMediaFolder() {
    std::error_code ec;
    std::filesystem::create_directories(kMediaFolder, ec);
    // Only the error code tells a failure, since create_directories also returns false when the
    // folder already exists.
    if (!ec) return true;
    logLine("Media: folder {} cannot be created: {}", kMediaFolder, ec.message());
    return false;
}

// The order matters: "Default" is created before the current name is checked, because that check
// falls back to it, and the list is built last. Problems are logged and do not change the result.
int MEDIA_Scan(bool repair) {
    std::error_code ec;
    // Without its folder the list holds "Default" alone, with the settings in use.
    const bool folder = makeMediaFolder();
    const std::string defaultPath = presetPath(kDefaultMediaName);
    if (folder && !datafile::Exists(defaultPath)) {
        logLine("Creating Default Media File");
        // MEDIA_Save writes CurrentMediaRecord and nothing else, so the settings in use have to
        // give way to the defaults here.
        CurrentMediaRecord = kDefaultMediaRecord;
        CurrentMediaRecord.headGap = 1.0f;
        // Limited before the cast so that the value fits 16 bits: a printing width of 6000 gives
        // 5000.
        CurrentMediaRecord.width = static_cast<std::int16_t>(std::clamp(printingWidth(), 0.0, 5000.0));
        refreshRecordParms();
        MEDIA_Save(kDefaultMediaName);
    }
    if (folder && repair) MEDIA_AppendCrc(defaultPath.c_str(), sizeof(MediaRecord));
    // Only the name falls back here; the record in use is not reloaded.
    if (!datafile::Exists(presetPath(MEDIA_CurrentName()))) setCurrentName(kDefaultMediaName);

    std::vector<std::string> names;
    // A default iterator equals the end, so nothing is listed without the folder. Stepping with
    // the error code ends the loop on a failure instead of throwing.
    for (auto it = folder ? std::filesystem::directory_iterator(kMediaFolder, ec) : std::filesystem::directory_iterator();
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || name == kDefaultMediaName) continue;
        // A separate error code, so that a failed type check does not end the whole listing; such
        // an entry is treated as a file.
        std::error_code typeError;
        if (it->is_directory(typeError)) continue;
        if (name.size() >= kMediaNameSize) {
            logLine("Media: preset name of {} bytes skipped: {:.63}", name.size(), name);
            continue;
        }
        if (repair) MEDIA_AppendCrc(presetPath(name).c_str(), sizeof(MediaRecord));
        names.push_back(std::move(name));
    }
    if (ec) logLine("Media: folder {} cannot be listed: {}", kMediaFolder, ec.message());
    // Capitals come before small letters: "Wool" precedes "cotton".
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    // Room for 510 names. With 600 files besides "Default" the log speaks of 601 presets, 90 of
    // them not listed; as the cut follows the sort, the last names in order are dropped.
    const std::size_t room = kMaxMediaNames - 1;  // after "Default"
    if (names.size() > room) {
        logLine("Media: {} presets, the {} past {} are not listed", names.size() + 1, names.size() - room,
                kMaxMediaNames);
        names.resize(room);
    }

    // The names are copied below without their closing zero, which this clearing provides.
    std::memset(listSlots, 0, sizeof listSlots);
    std::strcpy(listSlots[0], kDefaultMediaName);
    for (std::size_t i = 0; i < names.size(); ++i) std::memcpy(listSlots[i + 1], names[i].data(), names[i].size());
    listCount = names.size() + 1;
    // Runs one past the largest list, so a null always ends it, and pointers left from a longer
    // list are removed.
    for (std::size_t i = 0; i <= static_cast<std::size_t>(kMaxMediaNames); ++i)
        MediaPresetNames[i] = i < listCount ? listSlots[i] : nullptr;
    return 0;
}

int MEDIA_Load(const char* nameText) {
    const std::string name = nameText ? nameText : "";
    if (!checkName(name)) return -1;
    std::FILE* file = std::fopen(presetPath(name).c_str(), "rb");
    if (!file) return -1;
    unsigned char bytes[sizeof(MediaRecord)];
    std::uint32_t storedCrc = 0;
    const char* reason = nullptr;
    std::size_t extra = 0;
    if (std::fread(bytes, 1, sizeof bytes, file) < sizeof bytes) {
        // The record in use stays: a half-read one would be no preset at all.
        reason = "Incomplete structure";
    } else {
        // From here the file's values are the settings in use, even if the CRC then proves missing
        // or wrong; the failure branch changes only the head gap.
        std::memcpy(&CurrentMediaRecord, bytes, sizeof bytes);
        if (std::fread(&storedCrc, 1, 4, file) < 4) reason = "Missing CRC";
        else if (storedCrc != Crc32(bytes, sizeof bytes)) reason = "CRC mismatch";
        else {
            // Only tests whether anything follows the CRC; the count stops at 16 and is not the
            // real excess.
            char probe[16];
            extra = std::fread(probe, 1, sizeof probe, file);
        }
    }
    std::fclose(file);

    if (reason) {
        RaiseError(kMediaErrorCode, fmt::format("Media: {}\n{}", name, reason).c_str());
        CurrentMediaRecord.headGap = kMediaFailedHeadGap;
        refreshRecordParms();
        keepDamagedCopy(name);
        setFailed(name);
        // The reason's text is also the test, so its wording must be changed in both places.
        if (std::strcmp(reason, "CRC mismatch") == 0) setCurrentName(name);
        return -1;
    }
    if (extra > 0) logLine("Media: {} is longer than {} bytes, the rest is ignored", name, kMediaFileSize);
    // These corrections stay in memory until the next save. A tension of 9 becomes 50 while 10
    // stays, and a width of 2000 becomes 1800 when the printing width is 1800.
    if (CurrentMediaRecord.tension < 10) CurrentMediaRecord.tension = 50;
    if (CurrentMediaRecord.headGap < 0) CurrentMediaRecord.headGap = kMediaFailedHeadGap;
    const double width = printingWidth();
    if (CurrentMediaRecord.width > width) CurrentMediaRecord.width = static_cast<std::int16_t>(width);
    refreshRecordParms();
    setFailed("");
    // Set before the scan, which checks that the current name has a file.
    setCurrentName(name);
    MEDIA_Scan(false);
    if (QVFpanel* panel = QVFpanel::Instance(); panel && panel->CurrentPage()) panel->ShowPage(nullptr);
    return 0;
}

// Changes neither the current name nor the list; MEDIA_New does both once the save has succeeded.
int MEDIA_Save(const char* nameText) {
    const std::string name = nameText ? nameText : "";
    if (!checkName(name)) return -1;
    if (isFailed(name)) {
        logLine("Media: {} did not load, its file is not overwritten", name);
        return -1;
    }
    logLine("saving media...");
    if (!makeMediaFolder()) return -1;
    const std::string bytes = MEDIA_FileBytes(CurrentMediaRecord);
    if (!datafile::Replace(presetPath(name), bytes.data(), bytes.size())) {
        logLine("Media: {} could not be saved", name);
        return -1;
    }
    return 0;
}

int MEDIA_New() {
    QVFpanel* panel = QVFpanel::Instance();
    if (!panel) return -1;
    // A prototype made once: a named or numbered parameter cannot be made after the parameters are loaded.
    static QVFparm* prototype = [] {
        auto* parm = new QVFparm("", "", 0, "%s", kRefusedNameCharacters);
        parm->SetTextCapacity(kMediaNameSize);
        return parm;
    }();
    QVFparm typed(*prototype);
    if (!panel->EditText(kNewMediaPrompt, &typed, 0)) return 1;
    const std::string name = typed.TextCopy(false);
    if (!checkName(name)) return -1;
    // Storing under the name of a preset that did not load is the operator's own choice.
    if (isFailed(name)) setFailed("");
    // A save that failed leaves the current preset as it was.
    if (MEDIA_Save(name.c_str()) != 0) return -1;
    setCurrentName(name);
    MEDIA_Scan(false);
    // Reads the new file back, so the settings pass through the same corrections as any other
    // load.
    MEDIA_Load(name.c_str());
    return 0;
}

int MEDIA_Delete() {
    const std::string name = MEDIA_CurrentName();
    if (name == kDefaultMediaName) return 1;
    QVFpanel* panel = QVFpanel::Instance();
    if (!panel) return 1;
    static const char* const kButtons[] = {"<Yes>", "<No>", nullptr};
    const std::string question = fmt::format("{}\n\"{}\"?", kDeleteMediaPrompt, name);
    // Only answer 0, the place of "<Yes>" among the buttons, goes on to delete.
    if (panel->MessageBox(question.c_str(), kButtons) != 0) return 1;
    std::error_code ec;
    std::filesystem::remove(presetPath(name), ec);
    if (ec) logLine("Media: {} could not be deleted: {}", name, ec.message());
    setFailed("");
    // Set before the load, so that the current name does not stay on the deleted preset if
    // "Default" fails to load.
    setCurrentName(kDefaultMediaName);
    MEDIA_Load(kDefaultMediaName);
    // A failed load returns before its own scan, and this one then takes the deleted name off the
    // list.
    MEDIA_Scan(false);
    return 0;
}
