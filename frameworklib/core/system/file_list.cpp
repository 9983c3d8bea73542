/*
 * Lists files by wildcard mask or by walking a folder tree, and cuts a text file into lines and
 * fields. ListFiles hands the masks one by one to listMask, which appends its matches to one
 * shared vector, and then sorts that vector if an order function is given. Both listers take file
 * system errors as error codes, so an unreadable folder gives fewer entries, not an exception.
 * TextLines loads its file once in the constructor and hands out views into that text, which must
 * not outlive the object.
 */
#include "frameworklib/core/system/file_list.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "corelib/text.h"
#include "corelib/utils/filesystem.h"

namespace fs = std::filesystem;

namespace {

// Compares instead of subtracting, since the difference of two 64-bit sizes could overflow or lose
// its sign when cut to int.
template <class T>
int sign(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Zero stands for a time that cannot be read. stat follows links, so a link shows the time of its
// target.
std::int32_t modificationTime(const fs::directory_entry& entry, std::error_code& ec) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) return 0;
    return static_cast<std::int32_t>(st.st_mtime);
}

void listMask(const std::string& mask, std::vector<FileListEntry>& out) {
    std::string normal = mask;
    // Done before the mask is split, so "Logs\*.log" finds its folder and fnmatch never sees a
    // backslash as an escape.
    std::replace(normal.begin(), normal.end(), '\\', '/');
    auto cut = normal.find_last_of('/');
    std::string folder = cut == std::string::npos ? "." : normal.substr(0, cut);
    // A mask such as "/x.log" leaves an empty folder part, which means the root and not the
    // current folder.
    if (folder.empty()) folder = "/";
    std::string pattern = cut == std::string::npos ? normal : normal.substr(cut + 1);
    if (pattern.empty()) return;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // The original lister matched names without regard to case.
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
        std::error_code entryError;
        if (it->is_directory(entryError)) continue;
        FileListEntry entry;
        entry.name = name;
        // A size that cannot be read, for instance because the file was just deleted, becomes 0
        // and the entry is kept.
        auto size = it->file_size(entryError);
        entry.size = entryError ? 0 : static_cast<std::int64_t>(size);
        entry.time = modificationTime(*it, entryError);
        out.push_back(std::move(entry));
    }
}

void walk(const fs::path& folder, std::vector<std::wstring>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // is_directory follows links, so the second test is needed: a linked folder is listed but
        // not entered, which keeps a link to a parent folder from recursing without end.
        if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
            walk(it->path(), out);
        } else {
            out.push_back(qv::text::utf8_to_wide(it->path().string()));
        }
    }
}

}  // namespace

int CompareByTime(const FileListEntry& a, const FileListEntry& b) { return sign(a.time, b.time); }
int CompareByTimeDesc(const FileListEntry& a, const FileListEntry& b) { return sign(b.time, a.time); }
int CompareByName(const FileListEntry& a, const FileListEntry& b) {
    int r = std::strcmp(a.name.c_str(), b.name.c_str());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
int CompareByNameDesc(const FileListEntry& a, const FileListEntry& b) { return CompareByName(b, a); }
int CompareBySize(const FileListEntry& a, const FileListEntry& b) { return sign(a.size, b.size); }
int CompareBySizeDesc(const FileListEntry& a, const FileListEntry& b) { return sign(b.size, a.size); }

std::vector<FileListEntry> ListFiles(const std::string& masks, FileListOrder order) {
    std::vector<FileListEntry> out;
    std::size_t start = 0;
    // For "a|b" the bar is found at 1, then taken as the end at 3; start becomes 4 and the loop
    // ends. Empty masks, as in "a||b", are passed over.
    while (start <= masks.size()) {
        std::size_t bar = masks.find('|', start);
        if (bar == std::string::npos) bar = masks.size();
        if (bar > start) listMask(masks.substr(start, bar - start), out);
        start = bar + 1;
    }
    if (order) {
        // Entries that compare equal keep the order in which the masks and the folder delivered
        // them.
        std::stable_sort(out.begin(), out.end(),
                         [order](const FileListEntry& a, const FileListEntry& b) { return order(a, b) < 0; });
    }
    return out;
}

std::vector<std::wstring> ListFilesRecursive(const std::wstring& folder) {
    std::vector<std::wstring> out;
    std::string narrow = qv::text::wide_to_utf8(folder);
    std::replace(narrow.begin(), narrow.end(), '\\', '/');
    walk(fs::path(narrow), out);
    return out;
}

TextLines::TextLines(const std::string& path) {
    if (!qv::utils::read_file(path, text_)) {
        text_.clear();
        return;
    }
    std::size_t start = 0;
    for (std::size_t feed = text_.find('\n'); feed != std::string::npos; feed = text_.find('\n', start)) {
        std::size_t end = feed;
        if (end > start && text_[end - 1] == '\r') --end;
        lines_.emplace_back(text_.data() + start, end - start);
        start = feed + 1;
    }
}

std::string_view TextLines::Line(std::int32_t index) const {
    if (index < 0 || index >= Count()) return {};
    return lines_[static_cast<std::size_t>(index)];
}

// The last field takes the rest of the line uncut: "a,b,c,d" with "," and maxFields 3 gives "a",
// "b" and "c,d". Adjacent separators give an empty field, and an empty line gives one empty field.
// The fields are views into this object's text.
std::int32_t TextLines::Split(std::int32_t index, const char* separators, std::vector<std::string_view>& fields,
                              std::int32_t maxFields) const {
    fields.clear();
    if (index < 0 || index >= Count() || maxFields <= 0) return 0;
    std::string_view line = Line(index);
    std::string_view seps = separators ? separators : "";
    std::size_t start = 0;
    while (static_cast<std::int32_t>(fields.size()) < maxFields - 1) {
        std::size_t cut = line.find_first_of(seps, start);
        if (cut == std::string_view::npos) break;
        fields.push_back(line.substr(start, cut - start));
        start = cut + 1;
    }
    fields.push_back(line.substr(start));
    return static_cast<std::int32_t>(fields.size());
}
