#pragma once
// Update packages (a directory of zlib-compressed members and a "PKGINST" trailer) and numbered update files.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#pragma pack(push, 1)
struct UpdatePackageTrailer {
    char magic[8];  // "PKGINST" and a zero byte
    std::uint8_t field[64];
    char version[44];  // zero-terminated
    std::int32_t directoryPosition;
    std::int32_t unused;
    std::int32_t entryCount;
};
struct UpdatePackageEntry {
    std::uint8_t kind;
    std::uint8_t unused1[3];
    std::int32_t position;
    std::int32_t length;
    std::int32_t unused2;
    char path[500];  // zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(UpdatePackageTrailer) == 128);
static_assert(sizeof(UpdatePackageEntry) == 516);

constexpr std::uint8_t kPackageEntryRequired = 5;
constexpr std::uint8_t kPackageEntryExtract = 7;
constexpr std::size_t kPackageBufferSize = 65536;

class UpdatePackage {
public:
    UpdatePackage();
    ~UpdatePackage();
    UpdatePackage(const UpdatePackage&) = delete;
    UpdatePackage& operator=(const UpdatePackage&) = delete;

    bool Open(const std::string& path);
    void Close();

    // The 64 trailer bytes after the magic; zero until a package is open.
    const std::uint8_t* GetTrailerField() const { return trailer_.field; }
    // The version as 0xAABBCCDD, 0 when it cannot be read.
    std::uint32_t GetVersion() const;
    void SetDestination(const std::string& folder) { destination_ = folder; }
    bool HasMissingFiles() const;
    // Extracts every member to extract; false when one of them failed.
    bool ExtractFiles(bool commit);
    // 1 when the member was written to target, else 0.
    std::int32_t InflateEntry(std::size_t index, const std::string& target);

    const std::vector<UpdatePackageEntry>& Entries() const { return directory_; }
    // Where a member goes, or empty when it must not be written anywhere.
    std::string EntryTarget(const UpdatePackageEntry& entry) const;

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    std::int64_t fileSize_ = 0;
    UpdatePackageTrailer trailer_;
    std::vector<UpdatePackageEntry> directory_;
    std::string destination_;
    std::size_t bufferSize_ = kPackageBufferSize;
    std::vector<unsigned char> input_;
    std::vector<unsigned char> output_;
};

// The packed version of a version text: four dotted parts, or a short form of 1 to 3 characters.
std::uint32_t ParsePackageVersion(const char* text);

// The highest number of the files "name-<number>.extension" in the update folders, 0 when none;
// path gets the file of that number.
std::int32_t FindLatestUpdate(const std::string& name, const std::string& extension, std::string* path);
// The same search in the given folders, in order.
std::int32_t FindLatestUpdate(const std::vector<std::string>& folders, const std::string& name,
                              const std::string& extension, std::string* path);
