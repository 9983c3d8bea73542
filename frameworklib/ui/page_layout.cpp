// The layout override files ".pld" of the pages, beside the skin: "%d\n" with the row count, then one
// "name x y w h FLAG|FLAG" line per row.
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/widget_flags.h"

namespace {

// More rows than the panel has controls means the file is not one of ours.
constexpr long kMaxLayoutRows = 2048;
// A layout file is a few kilobytes; a huge one is not read.
constexpr std::size_t kMaxLayoutBytes = 1 << 20;

int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

// Left by an editor stopped before its rename: cleared when a skin's layout first loads, before any save of it.
void removeStaleTemporariesOnce(const std::string& path) {
    static std::mutex mutex;
    static std::set<std::string> cleared;
    std::lock_guard lock(mutex);
    if (cleared.insert(path).second) qvf::removeStaleTemporaries(path);
}

// 64 bits in every build: a huge count reads as a number out of range, not as no number.
bool readInt(std::string_view word, long long low, long long high, long long& value) {
    const char* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data(), end, value);
    return ec == std::errc() && p == end && value >= low && value <= high;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::uint32_t flagsOf(std::string_view word) {
    std::uint32_t flags = 0;
    while (!word.empty()) {
        std::size_t bar = word.find('|');
        std::string_view part = word.substr(0, bar);
        // Each name sets its field whole, so two names of one field (two alignments) leave the later one,
        // which the file writes back as it read it.
        for (const WidgetFlagName& f : kWidgetFlagNames)
            if (part == f.name) flags = ApplyWidgetFlag(flags, f);
        if (bar == std::string_view::npos) break;
        word.remove_prefix(bar + 1);
    }
    return flags;
}

}  // namespace

namespace {

bool parseLayout(std::string_view text, std::vector<LayoutOverride>& rows, std::string& error) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!words(line).empty()) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (lines.empty()) {
        error = "empty file";
        return false;
    }
    auto head = words(lines[0]);
    long long count = 0;
    if (head.size() != 1 || !readInt(head[0], LLONG_MIN, LLONG_MAX, count)) {
        error = "no row count";
        return false;
    }
    if (count < 0 || count > kMaxLayoutRows) {
        error = "row count " + std::to_string(count) + " out of range";
        return false;
    }
    // A short file is one cut off while it was written: none of its rows is trusted.
    if (static_cast<long long>(lines.size()) - 1 < count) {
        error = std::to_string(count) + " rows announced, " + std::to_string(lines.size() - 1) + " found";
        return false;
    }
    for (long long i = 0; i < count; ++i) {
        auto w = words(lines[static_cast<std::size_t>(i) + 1]);
        long long v[4];
        if (w.size() < 5 || w.size() > 6) {
            error = "row " + std::to_string(i + 1) + " is not \"name x y w h flags\"";
            return false;
        }
        for (char c : w[0]) {
            if (static_cast<unsigned char>(c) < 0x21) {
                error = "row " + std::to_string(i + 1) + " has a control character in its name";
                return false;
            }
        }
        if (w[0].size() > LayoutOverride::kNameMax) {
            error = "row " + std::to_string(i + 1) + " has a name longer than " +
                    std::to_string(LayoutOverride::kNameMax) + " characters";
            return false;
        }
        for (int k = 0; k < 4; ++k) {
            if (!readInt(w[static_cast<std::size_t>(k) + 1], INT16_MIN, INT16_MAX, v[k])) {
                error = "row " + std::to_string(i + 1) + " has a bad number";
                return false;
            }
        }
        LayoutOverride row;
        w[0].copy(row.name, LayoutOverride::kNameMax);
        row.x = static_cast<std::int16_t>(v[0]);
        row.y = static_cast<std::int16_t>(v[1]);
        row.w = static_cast<std::int16_t>(v[2]);
        row.h = static_cast<std::int16_t>(v[3]);
        row.flags = static_cast<std::int32_t>(w.size() == 6 ? flagsOf(w[5]) : 0);
        rows.push_back(row);
    }
    return true;
}

}  // namespace

bool ParseLayoutText(std::string_view text, std::vector<LayoutOverride>& rows, std::string& error) {
    rows.clear();
    if (parseLayout(text, rows, error)) return true;
    rows.clear();
    return false;
}

std::string FormatLayoutText(const std::vector<LayoutOverride>& rows) {
    std::string out = std::to_string(rows.size()) + "\n";
    for (const LayoutOverride& row : rows) {
        out += std::string(row.name) + " " + std::to_string(row.x) + " " + std::to_string(row.y) + " " +
               std::to_string(row.w) + " " + std::to_string(row.h) + " ";
        bool first = true;
        for (const WidgetFlagName& f : kWidgetFlagNames) {
            if ((static_cast<std::uint32_t>(row.flags) & f.mask) != f.value) continue;
            if (!first) out += "|";
            out += f.name;
            first = false;
        }
        out += "\n";
    }
    return out;
}

std::string QVFpage::LayoutPath() const { return CurrentSkinFolders().folder + "/Layout/" + pageName + ".pld"; }

void QVFpage::LoadLayout() {
    overrides.clear();
    std::string path = LayoutPath();
    removeStaleTemporariesOnce(path);
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        EventLogger::Instance().Printf(uiSource(), "Layout %s.pld: no file, own layout kept", pageName);
        return;
    }
    std::string text(kMaxLayoutBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    std::string error;
    std::vector<LayoutOverride> rows;
    if (text.size() > kMaxLayoutBytes) {
        error = "file too large";
    } else if (ParseLayoutText(text, rows, error)) {
        overrides = std::move(rows);
        return;
    }
    EventLogger::Instance().Printf(uiSource(), "Layout %s.pld refused: %s", pageName, error.c_str());
}

void QVFpage::SaveLayout() {
    std::string text = FormatLayoutText(overrides);
    std::string path = LayoutPath();
    // A skin that never had an override has no layout folder yet.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Written beside the old file and renamed over it, so a cut leaves the previous layout.
    if (!qvf::replaceFile(path, text.data(), text.size()))
        EventLogger::Instance().Printf(uiSource(), "Layout %s.pld could not be written", pageName);
}
