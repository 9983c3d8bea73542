#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "corelib/system/platform_manager.h"
#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/parm_store.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/core/system/write_filter.h"

namespace {

constexpr std::size_t kGroupNameLength = 31;
constexpr const char* kFileExtension = ".par";
// No line of a sound file is longer: a name and a text value of 63 characters each.
constexpr std::size_t kLineMax = 255;

// One line without its line end; false at the end of the file. A line longer than kLineMax gives its
// first kLineMax bytes and sets tooLong (the rest is skipped, never held in memory); broken is set for a
// zero byte inside the line.
bool readLine(std::istream& in, std::string& line, bool& tooLong, bool& broken) {
    char buffer[kLineMax + 2];
    in.getline(buffer, sizeof buffer);
    const auto extracted = static_cast<std::size_t>(in.gcount());
    // A read error (a folder, a failing disk) ends the file: reading on would only fail again.
    if (in.bad() || (in.eof() && extracted == 0)) return false;
    line.assign(buffer);
    broken = extracted > line.size() + 1 || (in.eof() && extracted > line.size());
    tooLong = line.size() > kLineMax;
    if (in.fail() && !in.eof()) {
        tooLong = true;
        in.clear();
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    if (line.size() > kLineMax) line.resize(kLineMax);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

std::string groupOf(const char* name) {
    std::string group(name);
    auto dot = group.find('.');
    if (dot != std::string::npos) group.resize(dot);
    if (group.size() > kGroupNameLength) group.resize(kGroupNameLength);
    return group;
}

// Parameter names are printable ASCII; anything else before the '=' is damage, not an unknown name.
bool printableKey(const std::string& line, std::size_t equals) {
    for (std::size_t i = 0; i < equals; ++i)
        if (static_cast<unsigned char>(line[i]) < 0x20 || static_cast<unsigned char>(line[i]) >= 0x7F) return false;
    return true;
}

void parameterSaverThread();

// A file that cannot be read is reported once and moved aside, so the next save can write the group again.
void setAside(const ParmStore& store, const std::string& name, const std::string& path, int error) {
    auto& log = EventLogger::Instance();
    if (qvf::setAsideUnreadable(path))
        log.Printf(store.logSource, "%s cannot be read (%s), kept as %s.bad", name.c_str(), std::strerror(error),
                   name.c_str());
    else
        log.Printf(store.logSource, "%s cannot be read (%s) nor set aside (%s)", name.c_str(), std::strerror(error),
                   std::strerror(errno));
}

std::string jsonString(const std::string& text) {
    std::string source = text;
    try {
        Utf8ToWide(source);
    } catch (const ConversionError&) {
        // Bytes that are not UTF-8 would make the document unreadable.
        std::string clean;
        for (unsigned char c : source) clean += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xEF\xBF\xBD");
        source = clean;
    }
    std::string out = "\"";
    for (unsigned char c : source) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string jsonReal(double value) { return std::isfinite(value) ? fmt::format("{:f}", value) : "null"; }

}  // namespace

ParmStore& ParmStore::instance() {
    // Never destroyed: parameters and the saver may be used until the process ends.
    static ParmStore* store = new ParmStore();
    return *store;
}

void ParmStore::signalSave() {
    {
        std::lock_guard lock(eventMutex);
        eventSet = true;
    }
    eventSignal.notify_one();
}

std::string ParmStore::pathOf(const std::string& fileName) const {
    return folder.empty() ? fileName : (std::filesystem::path(folder) / fileName).string();
}

void SetParmFolder(const std::string& folder) { ParmStore::instance().folder = folder; }
void SetParmSaverTiming(const ParmSaverTiming& timing) { ParmStore::instance().timing = timing; }

void HoldParmSaving() { ParmStore::instance().savingHeld = true; }

namespace {

void endParameterSaver() {
    ParmStore& store = ParmStore::instance();
    {
        std::lock_guard lock(store.eventMutex);
        store.stopSaver = true;
    }
    store.eventSignal.notify_all();
    if (store.saver.joinable()) store.saver.join();
}

}  // namespace

void ResetParmRegistry() {
    ParmStore& store = ParmStore::instance();
    store.savingHeld = false;
    endParameterSaver();
    store.stopSaver = false;
    store.eventSet = false;
    store.idTable.clear();
    store.unnumbered.clear();
    store.namedCount = 0;
    store.indexBuilt = false;
    store.nameIndex.clear();
    ++store.indexGeneration;
    store.groups.clear();
    store.loading = false;
    // Only now: nothing indexes them any more.
    store.owned.clear();
}

QVFparm* KeepParmInRegistry(QVFparm* parm) {
    if (parm) ParmStore::instance().owned.emplace_back(parm);
    return parm;
}

namespace {

void parameterSaverThread() {
    if (qv::system::PlatformManager::exists()) {
        auto& platform = qv::system::platform();
        platform.setThreadPriority(platform.getCurrentThreadId(), qv::system::Lowest);
    }
    ParmStore& store = ParmStore::instance();
    for (;;) {
        bool signalled;
        {
            std::unique_lock lock(store.eventMutex);
            signalled = store.eventSignal.wait_for(lock, store.timing.rescan, [&] { return store.eventSet || store.stopSaver; });
            if (store.stopSaver) return;
            store.eventSet = false;
            if (signalled) {
                // A burst of changes is written once.
                if (store.eventSignal.wait_for(lock, store.timing.debounce, [&] { return store.stopSaver; })) return;
                store.eventSet = false;
            }
        }
        QVFparm::Save(!signalled);
    }
}

}  // namespace

bool Load() {
    ParmStore& store = ParmStore::instance();
    auto& log = EventLogger::Instance();
    store.loading = true;
    store.logSource = log.RegisterSource("Parms");

    const bool firstLoad = !store.indexBuilt;
    if (!store.indexBuilt) {
        store.nameIndex.clear();
        for (QVFparm* p : store.idTable)
            if (p && p->Name()[0]) store.nameIndex.push_back(p);
        for (QVFparm* p : store.unnumbered)
            if (p->Name()[0]) store.nameIndex.push_back(p);
        std::stable_sort(store.nameIndex.begin(), store.nameIndex.end(),
                         [](const QVFparm* a, const QVFparm* b) { return std::strcmp(a->Name(), b->Name()) < 0; });
        // A parameter replaced in the id table by a later one of the same id is kept once.
        store.nameIndex.erase(std::unique(store.nameIndex.begin(), store.nameIndex.end()), store.nameIndex.end());
        // A name declared again is the first declaration, the one Find gives: its file holds the name once.
        const std::size_t declared = store.nameIndex.size();
        store.nameIndex.erase(std::unique(store.nameIndex.begin(), store.nameIndex.end(),
                                          [](const QVFparm* a, const QVFparm* b) {
                                              return std::strcmp(a->Name(), b->Name()) == 0;
                                          }),
                              store.nameIndex.end());
        if (declared > store.nameIndex.size())
            log.Printf(store.logSource, "%d parameters declared again under a name already taken: the first kept",
                       static_cast<int>(declared - store.nameIndex.size()));
        store.indexBuilt = true;
        ++store.indexGeneration;

        store.groups.clear();
        for (std::size_t i = 0; i < store.nameIndex.size(); ++i) {
            std::string group = groupOf(store.nameIndex[i]->Name());
            if (store.groups.empty() || store.groups.back()->name != group) {
                auto entry = std::make_unique<ParmGroup>();
                entry->name = group;
                entry->first = static_cast<std::int32_t>(i);
                store.groups.push_back(std::move(entry));
            }
            ++store.groups.back()->count;
            store.nameIndex[i]->groupIndex_ = static_cast<std::int16_t>(store.groups.size() - 1);
        }
        store.saver = std::thread(parameterSaverThread);
        // The parameters the program defines as its own objects go at its end, after the handlers registered once
        // they exist: the saver, which reads them, ends before.
        static const bool stopsAtExit = std::atexit(endParameterSaver) == 0;
        if (!stopsAtExit) log.Printf(store.logSource, "The parameter saver is not stopped at the program's end");
    }

    bool result = true;
    bool due = false;
    for (auto& group : store.groups) {
        if (group->name.find(kFileExtension) == std::string::npos) group->name += kFileExtension;
        std::string path = store.pathOf(group->name);
        // Left by a saver killed before its rename; nothing writes the files yet on the first load.
        if (firstLoad) qvf::removeStaleTemporaries(path);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            if (errno != ENOENT) setAside(store, group->name, path, errno);
            group->modified = group->count;
            result = false;
            due = true;
            continue;
        }
        std::int32_t damaged = 0;
        std::set<std::string> seen;
        std::int32_t repeated = 0;
        std::string firstRepeated;
        bool tooLong = false, broken = false;
        for (std::string line; readLine(in, line, tooLong, broken);) {
            auto equals = line.find('=');
            bool unreadable = broken || (equals == std::string::npos && !line.empty()) || equals == 0 ||
                              (equals != std::string::npos && !printableKey(line, equals));
            if (unreadable || tooLong) ++damaged;
            // A longer line counts by its first part, as a line buffer of that size reads it.
            if (unreadable) continue;
            std::string key = line.substr(0, equals);
            std::string value = line.substr(equals + 1);
            if (!seen.insert(key).second && repeated++ == 0) firstRepeated = key;
            QVFparm* parm = QVFparm::Find(key.c_str());
            // A line that names no key of this group (a value holder's id, another group's key) sets nothing.
            if (parm == &ParmFallback || groupOf(parm->Name()) + kFileExtension != group->name) {
                log.Printf(store.logSource, "%s: line '%.63s' ignored, no key of this group", group->name.c_str(),
                           key.c_str());
                continue;
            }
            if (!parm->SetText(value.c_str(), false))
                log.Printf(store.logSource, "%s: value '%.40s' of %s rejected, kept %s", group->name.c_str(),
                           value.c_str(), parm->Name(), parm->GetText(false));
            parm->keptValue_ = parm->value_;
            std::memcpy(parm->keptText_, parm->text_, QVFparm::kTextSize);
        }
        if (repeated > 0)
            // The file is read as before (the last line of a key wins); its next save writes each key once.
            log.Printf(store.logSource, "%s holds %d repeated keys (first %s): the last value of each kept",
                       group->name.c_str(), repeated, firstRepeated.c_str());
        if (in.bad()) {
            // The system's reason, before anything else can change errno; a folder reads as "Is a directory".
            int error = errno;
            std::error_code ec;
            if (std::filesystem::is_directory(path, ec)) error = EISDIR;
            in.close();
            setAside(store, group->name, path, error);
            // Whatever was read stays; the whole group is written again in place of what could not be read.
            group->modified = group->count;
            result = false;
            due = true;
            continue;
        }
        if (damaged > 0) {
            // The next save of the group rewrites the file without these lines: kept for the technician.
            if (qvf::keepDamagedCopy(path))
                log.Printf(store.logSource, "%s is damaged (%d lines unreadable), kept as %s.bad", group->name.c_str(),
                           damaged, group->name.c_str());
            else
                log.Printf(store.logSource, "%s is damaged (%d lines unreadable), no copy could be kept (%s)",
                           group->name.c_str(), damaged, std::strerror(errno));
        }
    }
    // Missing files are written with the current values about a second later, not at the rescan.
    if (due) store.signalSave();
    store.loading = false;
    return result;
}

bool QVFparm::Save(bool rescan) {
    ParmStore& store = ParmStore::instance();
    std::lock_guard saving(store.saveMutex);
    if (rescan && store.indexBuilt) {
        for (QVFparm* p : store.nameIndex) {
            {
                std::lock_guard lock(store.valueMutex);
                if (p->editing_ || !p->bound_ || !p->IsBoundChanged()) continue;
                p->ReadBack();
            }
            if (!store.loading) ParmStore::mark(*p, true);
        }
    }
    if (store.groups.empty()) return true;
    bool result = true;
    for (auto& group : store.groups) {
        std::int32_t modified = group->modified.exchange(0);
        if (modified == 0) continue;
        if (store.savingHeld) {
            EventLogger::Instance().Printf(store.logSource, "%s not saved: restored files wait for the restart",
                                           group->name.c_str());
            continue;
        }
        EventLogger::Instance().Printf(store.logSource, "saving %s (%d items modified)", group->name.c_str(), modified);
        std::string content;
        for (std::int32_t i = group->first; i < group->first + group->count; ++i) {
            QVFparm* p = store.nameIndex[static_cast<std::size_t>(i)];
            // The file form itself, not the shared text buffer that other threads' GetText may overwrite.
            std::lock_guard lock(store.valueMutex);
            content += p->Name();
            content += '=';
            if (!p->IsText()) p->ReadBack();
            content += p->fileText();
            content += '\n';
        }
        std::string path = store.pathOf(group->name);
        if (!qvf::replaceFile(path, content.data(), content.size())) {
            // The group stays due, so the next save tries again.
            group->modified += modified;
            EventLogger::Instance().Printf(store.logSource, "%s cannot be written (%s)", group->name.c_str(),
                                           std::strerror(errno));
            result = false;
            continue;
        }
        WriteFilterCommit(path);
    }
    return result;
}

bool SetParmsInFiles(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& values,
                     std::string& error) {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> byFile;
    for (const auto& [key, value] : values) {
        const bool keySound = !key.empty() && key.size() < QVFparm::kTextSize && key.find('=') == std::string::npos &&
                              printableKey(key, key.size());
        if (!keySound || value.find_first_of("\r\n") != std::string::npos || value.size() >= QVFparm::kTextSize) {
            error = "not a parameter setting: '" + key + "=" + value + "'";
            return false;
        }
        byFile[groupOf(key.c_str()) + kFileExtension].emplace_back(key, value);
    }
    for (const auto& [name, sets] : byFile) {
        const std::string path = folder.empty() ? name : (std::filesystem::path(folder) / name).string();
        // The file's lines in their order; a key read again keeps its first place and takes the later value,
        // as a load does.
        std::vector<std::pair<std::string, std::string>> lines;  // key (empty for a line without one), text
        std::map<std::string, std::size_t> at;
        auto put = [&](const std::string& key, const std::string& value) {
            if (auto found = at.find(key); found != at.end()) {
                lines[found->second].second = value;
            } else {
                at.emplace(key, lines.size());
                lines.emplace_back(key, value);
            }
        };
        std::ifstream in(path, std::ios::binary);
        if (!in && errno != ENOENT) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        bool tooLong = false, broken = false;
        for (std::string line; in && readLine(in, line, tooLong, broken);) {
            auto equals = line.find('=');
            if (equals == std::string::npos || equals == 0) {
                if (!line.empty()) lines.emplace_back(std::string(), line);
                continue;
            }
            put(line.substr(0, equals), line.substr(equals + 1));
        }
        if (in.bad()) {
            error = path + ": " + std::strerror(std::filesystem::is_directory(path) ? EISDIR : EIO);
            return false;
        }
        in.close();
        for (const auto& [key, value] : sets) put(key, value);
        std::string content;
        for (const auto& [key, text] : lines) content += key.empty() ? text + "\n" : key + "=" + text + "\n";
        if (!qvf::replaceFile(path, content.data(), content.size())) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        WriteFilterCommit(path);
    }
    return true;
}

std::optional<std::string> QVFparm::ReadFromFile(const char* key) {
    if (!key || !*key) return std::nullopt;
    std::string file(key);
    auto dot = file.find('.');
    if (dot != std::string::npos) file = file.substr(0, dot) + kFileExtension;
    std::ifstream in(ParmStore::instance().pathOf(file), std::ios::binary);
    if (!in) return std::nullopt;
    for (std::string line; std::getline(in, line);) {
        auto equals = line.find('=');
        if (equals == std::string::npos || line.compare(0, equals, key) != 0 || std::strlen(key) != equals) continue;
        std::string value = line.substr(equals + 1);
        auto end = value.find_first_of("\r\n");
        if (end != std::string::npos) value.resize(end);
        return value;
    }
    return std::nullopt;
}

std::string QVFparm::ToJson() {
    std::lock_guard lock(ParmStore::instance().valueMutex);
    if (!IsText()) ReadBack();
    std::vector<std::string> members;
    std::string name(name_);
    members.push_back("\"group\": " + jsonString(name.substr(0, name.find('.'))));
    members.push_back("\"id\": " + jsonString(name));
    bool isUnsigned = type_ == PARM_UINT8 || type_ == PARM_UINT16 || type_ == PARM_UINT32;
    bool isReal = type_ == PARM_FLOAT || type_ == PARM_DOUBLE;
    auto number = [&](double v) {
        if (isReal) return jsonReal(v);
        if (!std::isfinite(v)) return std::string("null");
        if (isUnsigned) return fmt::format("{}", static_cast<std::uint32_t>(static_cast<long long>(v)));
        return fmt::format("{}", static_cast<std::int32_t>(static_cast<long long>(v)));
    };
    if (IsText())
        members.push_back("\"value\": " + jsonString(fileText()));
    else
        members.push_back("\"value\": " + number(value_ + offset_));
    const char* kind = IsText() ? "string" : (choices_ ? "enum" : (isReal ? "real" : "int"));
    members.push_back(fmt::format("\"type\": \"{}\"", kind));
    if (!IsText()) {
        bool ranged = min_ != max_ && !choices_;
        if (isUnsigned ? !choices_ : ranged) members.push_back("\"min\": " + number(isUnsigned ? std::max(min_, 0.0) : min_));
        if (ranged) members.push_back("\"max\": " + number(max_));
        members.push_back("\"default\": " + number(default_));
    } else {
        members.push_back("\"default\": " + jsonString(defaultText_));
    }
    std::string out = "{\r\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ",\r\n";
        out += members[i];
    }
    if (choices_) {
        out += ",\r\n\"options\": [";
        for (std::int32_t i = 0; choices_[i]; ++i) {
            std::string choice(choices_[i]);
            choice.erase(std::remove_if(choice.begin(), choice.end(), [](char c) { return c == '<' || c == '>'; }),
                         choice.end());
            if (i) out += ",";
            out += jsonString(choice);
        }
        out += "]\r\n";
    }
    out += "\r\n}";
    return out;
}
