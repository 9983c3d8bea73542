#pragma once
// File listers and a whole-file line splitter.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct FileListEntry {
    std::string name;           // file name without its folder
    std::int64_t size = 0;
    std::int32_t time = 0;      // modification time, seconds since 1970
};

using FileListOrder = int (*)(const FileListEntry& a, const FileListEntry& b);

int CompareByTime(const FileListEntry& a, const FileListEntry& b);
int CompareByTimeDesc(const FileListEntry& a, const FileListEntry& b);
int CompareByName(const FileListEntry& a, const FileListEntry& b);
int CompareByNameDesc(const FileListEntry& a, const FileListEntry& b);
int CompareBySize(const FileListEntry& a, const FileListEntry& b);
int CompareBySizeDesc(const FileListEntry& a, const FileListEntry& b);

// Masks such as "Logs/*.log|Logs/*.txt"; hidden names (leading '.') and folders are skipped.
std::vector<FileListEntry> ListFiles(const std::string& masks, FileListOrder order = nullptr);

// Full paths of every file below folder, sub-folders walked where they stand; empty when it cannot be read.
std::vector<std::wstring> ListFilesRecursive(const std::wstring& folder);

class TextLines {
public:
    explicit TextLines(const std::string& path);
    std::int32_t Count() const { return static_cast<std::int32_t>(lines_.size()); }
    std::string_view Line(std::int32_t index) const;
    // Cuts line index at any of separators into at most maxFields fields; the number found.
    std::int32_t Split(std::int32_t index, const char* separators, std::vector<std::string_view>& fields,
                       std::int32_t maxFields) const;

private:
    std::string text_;
    std::vector<std::string_view> lines_;
};
