#pragma once
// Framework backup images (".qvfbk"): a header, a list of file entries and the files' contents
// deflated in one zlib stream. The application object forwards its backup operations here.
#include <bit>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace backup {

static_assert(std::endian::native == std::endian::little, "backup records are stored little-endian");

constexpr std::int16_t kBackupVersion = 100;
constexpr char kBackupExtension[] = ".qvfbk";
constexpr int kBackupCompressionLevel = 9;
// Never restored from an image: a backup must not replace the administrators.
constexpr char kProtectedFile[] = "admins.dat";

struct BackupHeader {
    std::int16_t version;         // below 100: an older parameter archive
    std::int16_t count;           // entries, terminator not counted
    char name[32];                // zero-terminated
    std::int32_t created;         // seconds since 1970
    std::int32_t totalSize;       // bytes of all files' contents
    std::int32_t compressedSize;  // bytes of the zlib stream
};
static_assert(sizeof(BackupHeader) == 48);

// One file of the image, also one row of the file table handed to the packer.
struct BackupEntry {
    char path[36];          // relative to the working folder; '[' starts a title row without data
    char title[44];
    std::int32_t modified;  // seconds since 1970
    std::int32_t size;
};
static_assert(sizeof(BackupEntry) == 88);

constexpr std::size_t kHeaderSize = sizeof(BackupHeader);
constexpr std::size_t kEntrySize = sizeof(BackupEntry);
// Header plus the zero entry that ends the list.
constexpr std::size_t kFixedSize = kHeaderSize + kEntrySize;

struct BackupImage {
    BackupHeader header{};
    std::vector<BackupEntry> entries;  // terminator not held
    // The zlib stream after packing; the files' contents after reading.
    std::vector<std::uint8_t> data;
    bool compressed = false;
};

// The only readers and writers of the records' bytes; decoding checks the length.
bool decodeHeader(std::span<const std::uint8_t> bytes, BackupHeader& header);
void encodeHeader(const BackupHeader& header, std::uint8_t* out);
bool decodeEntry(std::span<const std::uint8_t> bytes, BackupEntry& entry);
void encodeEntry(const BackupEntry& entry, std::uint8_t* out);

// Field texts, bounded by their field even when a stored one lacks its terminator.
std::string entryPath(const BackupEntry& entry);
std::string entryTitle(const BackupEntry& entry);
std::string headerName(const BackupHeader& header);
bool isTitleRow(const BackupEntry& entry);
// A file-table row; texts longer than their field are cut.
BackupEntry makeBackupRow(const std::string& path, const std::string& title);

// Packs the table's files (rows up to the first empty path) found below folder (empty: the
// working folder). Missing files are left out; none when a file cannot be read whole, changes
// size meanwhile, or compression fails, with the reason in error.
std::unique_ptr<BackupImage> PackBackup(const std::string& name, std::span<const BackupEntry> table,
                                        const std::filesystem::path& folder = {},
                                        std::string* error = nullptr);
std::unique_ptr<BackupImage> PackBackup(const std::string& name, const BackupEntry* table,
                                        const std::filesystem::path& folder = {},
                                        std::string* error = nullptr);

// 136 + 88 N + compressed size: the length of the file form.
std::int64_t BackupImageSize(const BackupImage& image);
// The file form of a packed image; empty for an image holding uncompressed data.
std::vector<std::uint8_t> BackupImageBytes(const BackupImage& image);

// Writes a packed image as a whole (never a half-written file). With freeAfter, a written
// image is released.
bool WriteBackup(const std::filesystem::path& path, const BackupImage& image);
bool WriteBackup(const std::filesystem::path& path, std::unique_ptr<BackupImage>& image, bool freeAfter);

// Reads an image (or an older parameter archive) with its data inflated; none with the
// reason in error.
std::unique_ptr<BackupImage> ReadBackup(const std::filesystem::path& path, std::string& error);
std::unique_ptr<BackupImage> UnpackBackup(const void* bytes, std::size_t count, std::string& error);
std::unique_ptr<BackupImage> ConvertLegacyBackup(std::span<const std::uint8_t> archive, std::string& error);

// Called for each restored file; the write filter's commit in the program.
using CommitFunction = std::function<bool(const std::string& path)>;

// Writes the selected entries' files below folder (empty: the working folder). selection holds
// one byte per entry, 0 skipping it; an empty selection restores every entry. "admins.dat" and
// paths leaving the folder are never written. True when every selected file was written and
// committed.
bool RestoreBackupFiles(const BackupImage& image, std::span<const std::uint8_t> selection,
                        const std::filesystem::path& folder, const CommitFunction& commit);

}  // namespace backup
