/*
 * Packs files into one compressed image, turns images into bytes and back, converts an older
 * archive layout, and writes the contents out below a folder. The byte layout is a header, the
 * entries, one zero entry and a zlib stream of all file contents joined in entry order. No offsets
 * are stored: a file starts at the sum of the sizes before it, so order and sizes must stay exact.
 * An image from PackBackup holds the compressed stream and can be written; one that was read holds
 * raw contents and can be restored. The readers check counts and sizes before allocating for the
 * contents.
 */
#include "frameworklib/core/backup/backup_image.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <new>
#include <system_error>

#include "frameworklib/core/app/app_log.h"
#include "frameworklib/core/app/safe_file.h"
#include "platform/drives/drive_map.h"

namespace backup {
namespace {

namespace fs = std::filesystem;

// The readers return these texts for the current layout, so the text tells which part failed:
// opening, header, list, missing stream bytes or decompression.
constexpr char kErrNotFound[] = "<Backup file not found>";
constexpr char kErrHeader[] = "<Invalid backup file header>";
constexpr char kErrList[] = "<Invalid backup file list>";
constexpr char kErrData[] = "<Invalid backup file data>";
constexpr char kErrInflate[] = "<Backup file decompression error>";

// These texts belong to the older layout, used by ConvertLegacyBackup and by the branch of
// ReadBackup that leads to it.
constexpr char kErrLegacyInspect[] = "Invalid parameter file!";
constexpr char kErrLegacyLength[] = "Invalid parameter file length!";
constexpr char kErrLegacyOpen[] = "Can't open parameter file!";
constexpr char kErrLegacyMemory[] = "Invalid parameter file length (Allocation failed)!";
constexpr char kErrLegacyInflate[] = "Parameter file decompression error!";

// The older parameter archive: a fixed table of parameter and media files before its stream.
constexpr std::size_t kLegacyParmOffset = 44;
constexpr std::size_t kLegacyParmCount = 32;
// A row is 24 bytes of path, 36 of title and a 4-byte size, which makes 64.
constexpr std::size_t kLegacyParmSize = 64;
constexpr std::size_t kLegacyParmPath = 24;
constexpr std::size_t kLegacyParmTitle = 36;
constexpr std::size_t kLegacyMediaOffset = 2092;
constexpr std::size_t kLegacyMediaCount = 64;
// A media row has no title: 24 bytes of name and a 4-byte size make 28.
constexpr std::size_t kLegacyMediaSize = 28;
constexpr std::size_t kLegacyMediaName = 24;
constexpr std::size_t kLegacyDataOffset = 3884;
// The tables must touch without a gap: 44 + 32 * 64 is 2092, and 2092 + 64 * 28 is 3884, where the
// stream begins.
static_assert(kLegacyParmOffset + kLegacyParmCount * kLegacyParmSize == kLegacyMediaOffset);
static_assert(kLegacyMediaOffset + kLegacyMediaCount * kLegacyMediaSize == kLegacyDataOffset);

// Deflate never expands beyond this ratio; a larger claimed size is a corrupt header, caught
// before allocating for it.
constexpr std::int64_t kMaxInflateRatio = 1032;

// A field filled to its full width has no terminator, so the search for the zero byte stops at
// width.
std::string boundedText(const char* field, std::size_t width) {
    return std::string(field, strnlen(field, width));
}

// Cuts the text to width - 1 bytes and zeroes the rest, so the field is terminated: in a field of
// 8, ten characters become seven and a zero. The width must be at least 1, or the subtraction
// wraps around.
void copyText(char* field, std::size_t width, const std::string& text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// Copying the bytes avoids any demand on the alignment of p; the value is taken in the host's byte
// order.
std::int32_t readInt32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void setError(std::string* error, std::string text) {
    // The text is logged even when the caller passed no error string, and before the move below
    // empties it.
    qvf::appLog("Backup: %s", text.c_str());
    if (error) *error = std::move(text);
}

// Paths of images on removable drives come with their drive letter ("D:/...").
fs::path mappedPath(const fs::path& path) { return qv::platform::mapDrivePath(path.string()); }

// Inflates exactly out.size() bytes; a stream that ends early or runs long is refused.
bool inflateExact(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    // One spare byte shows a stream longer than the claimed size.
    std::uint8_t spare = 0;
    // An empty vector may have a null data pointer, which zlib refuses as output. The spare byte
    // stands in for it, while avail_out stays 0 so that nothing is written there.
    zs.next_out = out.empty() ? &spare : out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    // The output is full but the stream has not ended, so inflating goes on into the spare byte.
    // For a claimed size of 100 and a stream of 101 bytes, total_out becomes 101 and the test
    // below refuses it.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0 && !out.empty()) {
        zs.next_out = &spare;
        zs.avail_out = 1;
        rc = inflate(&zs, Z_FINISH);
    }
    // Both conditions are needed. The end of the stream alone would accept 90 bytes where 100 were
    // claimed, and the right count alone would accept a stream cut before its end and its
    // checksum.
    bool ok = rc == Z_STREAM_END && zs.total_out == out.size();
    inflateEnd(&zs);
    return ok;
}

// The 64 bytes on top give small streams some slack: 10 compressed bytes may claim up to 10 * 1032
// + 64, which is 10384. Multiplying in 64 bits keeps the limit from overflowing.
bool plausibleInflatedSize(std::int64_t total, std::size_t compressed) {
    return total >= 0 && total <= static_cast<std::int64_t>(compressed) * kMaxInflateRatio + 64;
}

std::int32_t fileTimeSeconds(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    // A time that cannot be read is stored as 0 and does not stop the packing.
    if (ec) return 0;
    auto sys = std::chrono::file_clock::to_sys(t);
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
}

// Reads exactly size bytes and makes sure the file holds no more.
bool readWhole(const fs::path& path, std::uint8_t* out, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(in.gcount()) != size) return false;
    // A file that grew still has a byte here and is refused, just as a shrunken one fails the
    // count above. A size of 0 passes for an empty file.
    return in.peek() == std::ifstream::traits_type::eof();
}

// A stored path as a relative path below the restore folder, or nothing when it would leave it.
bool confinedPath(const std::string& stored, fs::path& out) {
    std::string p = stored;
    std::replace(p.begin(), p.end(), '\\', '/');
    // Refuses absolute paths, drive letters and paths that end in a slash and so name no file.
    // Backslashes were converted first, so both separators get the same treatment.
    if (p.empty() || p.front() == '/' || p.back() == '/' || p.find(':') != std::string::npos) return false;
    fs::path rel;
    std::size_t start = 0;
    // Rebuilds the path part by part, dropping empty parts and ".": "Media//./a.txt" becomes
    // "Media/a.txt". Any ".." is refused, even in "a/../b", which would stay inside the folder.
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        std::string part = p.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") rel /= part;
        start = end + 1;
    }
    // A path such as "." has no parts left and names no file.
    if (rel.empty()) return false;
    out = rel;
    return true;
}

// Looks for the name anywhere in the path and regardless of case, so folders whose names contain
// it match too. This works only while kProtectedFile itself is lower case.
bool namesProtectedFile(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(kProtectedFile) != std::string::npos;
}

// Checks the list against the data it describes: no negative size, no entry past the end.
bool entriesFit(const std::vector<BackupEntry>& entries, std::int64_t total) {
    // The 64-bit sum cannot overflow with 32-bit sizes and a 16-bit count. With a total of 100,
    // sizes 60 and 50 are refused, while 60 and 30 pass and leave ten bytes that no entry owns.
    std::int64_t sum = 0;
    for (const auto& e : entries) {
        if (e.size < 0) return false;
        sum += e.size;
        if (sum > total) return false;
    }
    return true;
}

// Checks run from the outside in, header, list, stream and then claimed size, because each one
// makes the arithmetic of the next valid. Success returns an image with raw contents; failure
// returns null and sets error.
std::unique_ptr<BackupImage> unpackCurrent(std::span<const std::uint8_t> bytes, std::string& error) {
    auto image = std::make_unique<BackupImage>();
    BackupHeader& h = image->header;
    if (!decodeHeader(bytes, h) || bytes.size() < kFixedSize || h.totalSize < 0 || h.compressedSize < 0) {
        error = kErrHeader;
        return nullptr;
    }
    if (h.count < 0) {
        error = kErrList;
        return nullptr;
    }
    // kFixedSize covers the header and the zero entry that closes the list, so this is where the
    // stream starts.
    const std::size_t listEnd = kFixedSize + kEntrySize * static_cast<std::size_t>(h.count);
    if (bytes.size() < listEnd) {
        error = kErrList;
        return nullptr;
    }
    image->entries.resize(static_cast<std::size_t>(h.count));
    // Entries begin right after the header, with the zero entry behind them. The length check
    // above makes every decodeEntry call find enough bytes, so its result needs no test.
    for (std::size_t i = 0; i < image->entries.size(); ++i)
        decodeEntry(bytes.subspan(kHeaderSize + i * kEntrySize), image->entries[i]);
    if (!entriesFit(image->entries, h.totalSize)) {
        error = kErrList;
        return nullptr;
    }
    const auto compressed = static_cast<std::size_t>(h.compressedSize);
    // The subtraction cannot wrap, because bytes is known to reach listEnd. Bytes beyond the
    // compressed stream are tolerated.
    if (bytes.size() - listEnd < compressed) {
        error = kErrData;
        return nullptr;
    }
    if (!plausibleInflatedSize(h.totalSize, compressed)) {
        error = kErrInflate;
        return nullptr;
    }
    // A size that passed the ratio check can still be more than memory allows; that becomes an
    // ordinary error and does not leave as an exception.
    try {
        image->data.resize(static_cast<std::size_t>(h.totalSize));
    } catch (const std::bad_alloc&) {
        error = kErrInflate;
        return nullptr;
    }
    if (!inflateExact(bytes.subspan(listEnd, compressed), image->data)) {
        error = kErrInflate;
        return nullptr;
    }
    return image;
}

std::unique_ptr<BackupImage> unpackAny(std::span<const std::uint8_t> bytes, std::string& error) {
    BackupHeader h;
    if (bytes.size() < kFixedSize || !decodeHeader(bytes, h)) {
        error = kErrHeader;
        return nullptr;
    }
    // The version decides the layout: lower versions go to the converter, while the current one
    // and higher ones are read as current.
    if (h.version < kBackupVersion) return ConvertLegacyBackup(bytes, error);
    return unpackCurrent(bytes, error);
}

}  // namespace

// The file layout is the memory layout of the struct, so changing a field changes the format.
// Input that is too short leaves header untouched.
bool decodeHeader(std::span<const std::uint8_t> bytes, BackupHeader& header) {
    if (bytes.size() < kHeaderSize) return false;
    std::memcpy(&header, bytes.data(), kHeaderSize);
    return true;
}

void encodeHeader(const BackupHeader& header, std::uint8_t* out) { std::memcpy(out, &header, kHeaderSize); }

bool decodeEntry(std::span<const std::uint8_t> bytes, BackupEntry& entry) {
    if (bytes.size() < kEntrySize) return false;
    std::memcpy(&entry, bytes.data(), kEntrySize);
    return true;
}

void encodeEntry(const BackupEntry& entry, std::uint8_t* out) { std::memcpy(out, &entry, kEntrySize); }

std::string entryPath(const BackupEntry& entry) { return boundedText(entry.path, sizeof entry.path); }
std::string entryTitle(const BackupEntry& entry) { return boundedText(entry.title, sizeof entry.title); }
std::string headerName(const BackupHeader& header) { return boundedText(header.name, sizeof header.name); }
// Rows whose path begins with '[' are headings without contents, so the path of a real file must
// not start with that character.
bool isTitleRow(const BackupEntry& entry) { return entry.path[0] == '['; }

// Size and time stay 0 until the caller sets them. Overlong texts are cut by copyText.
BackupEntry makeBackupRow(const std::string& path, const std::string& title) {
    BackupEntry row{};
    copyText(row.path, sizeof row.path, path);
    copyText(row.title, sizeof row.title, title);
    return row;
}

// Works in two passes: the first measures the files and builds the entries, the second reads them
// into one buffer at the positions those sizes imply. Failures return null after setError.
std::unique_ptr<BackupImage> PackBackup(const std::string& name, std::span<const BackupEntry> table,
                                        const fs::path& folder, std::string* error) {
    auto image = std::make_unique<BackupImage>();
    BackupHeader& h = image->header;
    h.version = kBackupVersion;
    copyText(h.name, sizeof h.name, name);
    h.created = static_cast<std::int32_t>(std::time(nullptr));

    std::int64_t total = 0;
    for (const auto& row : table) {
        // An empty path ends the table even when the span has more rows.
        if (row.path[0] == 0) break;
        // The row is built anew from its texts, so a size or time already in the table does not
        // reach the backup.
        BackupEntry e = makeBackupRow(entryPath(row), entryTitle(row));
        if (!isTitleRow(e)) {
            std::string rel = entryPath(e);
            // Only the lookup uses forward slashes; the entry keeps the path as the table spelled
            // it.
            std::replace(rel.begin(), rel.end(), '\\', '/');
            const fs::path file = folder / rel;
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;  // gone before packing: not in the backup
            const auto size = fs::file_size(file, ec);
            if (ec || size > static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
                setError(error, "cannot size " + rel);
                return nullptr;
            }
            e.size = static_cast<std::int32_t>(size);
            e.modified = fileTimeSeconds(file);
            total += e.size;
        }
        image->entries.push_back(e);
    }
    // The header keeps the count in 16 bits and the total in 32, so more than 32767 entries or a
    // larger sum could not be stored. The total is summed in 64 bits so that this test sees the
    // true value.
    if (image->entries.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()) ||
        total > std::numeric_limits<std::int32_t>::max()) {
        setError(error, "backup too large");
        return nullptr;
    }
    h.count = static_cast<std::int16_t>(image->entries.size());
    h.totalSize = static_cast<std::int32_t>(total);

    std::vector<std::uint8_t> contents(static_cast<std::size_t>(total));
    std::size_t at = 0;
    for (const auto& e : image->entries) {
        // Must skip the same rows as the first pass, or the contents would no longer line up with
        // the sizes.
        if (isTitleRow(e)) continue;
        std::string rel = entryPath(e);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        // A file that changed size since it was measured would shift every later entry.
        if (!readWhole(folder / rel, contents.data() + at, static_cast<std::size_t>(e.size))) {
            setError(error, "file changed while packing: " + rel);
            return nullptr;
        }
        at += static_cast<std::size_t>(e.size);
    }

    // compressBound gives the worst-case length, so the output always has room. compress2 takes
    // length as the capacity and replaces it with the bytes actually used, to which the buffer is
    // trimmed below.
    uLongf length = compressBound(static_cast<uLong>(contents.size()));
    image->data.resize(length);
    const int rc = compress2(image->data.data(), &length, contents.data(), static_cast<uLong>(contents.size()),
                             kBackupCompressionLevel);
    if (rc != Z_OK || length > static_cast<uLongf>(std::numeric_limits<std::int32_t>::max())) {
        setError(error, "compression failed (" + std::to_string(rc) + ")");
        return nullptr;
    }
    image->data.resize(length);
    h.compressedSize = static_cast<std::int32_t>(length);
    // Marks data as a stream, which BackupImageBytes requires and RestoreBackupFiles refuses.
    image->compressed = true;
    return image;
}

// Counts the rows up to the first one with an empty path, so the table must end with such a row. A
// null table counts as no rows and gives a backup without entries.
std::unique_ptr<BackupImage> PackBackup(const std::string& name, const BackupEntry* table, const fs::path& folder,
                                        std::string* error) {
    std::size_t rows = 0;
    if (table)
        while (table[rows].path[0] != 0) ++rows;
    return PackBackup(name, std::span<const BackupEntry>(table, rows), folder, error);
}

// The fixed part already includes the closing zero entry, so count covers only the real ones. The
// result describes the written form, whatever data holds.
std::int64_t BackupImageSize(const BackupImage& image) {
    return static_cast<std::int64_t>(kFixedSize) + static_cast<std::int64_t>(kEntrySize) * image.header.count +
           image.header.compressedSize;
}

std::vector<std::uint8_t> BackupImageBytes(const BackupImage& image) {
    // An image read back holds raw file contents, which no reader would accept as a stream.
    if (!image.compressed || image.header.count < 0 ||
        image.entries.size() != static_cast<std::size_t>(image.header.count) ||
        image.data.size() != static_cast<std::size_t>(std::max<std::int32_t>(image.header.compressedSize, 0)))
        return {};
    // The buffer starts zeroed, so the closing entry needs no writing, just a step over its place.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BackupImageSize(image)), 0);
    encodeHeader(image.header, bytes.data());
    std::size_t at = kHeaderSize;
    for (const auto& e : image.entries) {
        encodeEntry(e, bytes.data() + at);
        at += kEntrySize;
    }
    at += kEntrySize;  // the zero entry
    std::copy(image.data.begin(), image.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

bool WriteBackup(const fs::path& path, const BackupImage& image) {
    const auto bytes = BackupImageBytes(image);
    // An empty result means the image was refused. A valid one has at least the header and the
    // closing entry, even without files.
    if (bytes.empty()) return false;
    return qvf::replaceFile(mappedPath(path).string(), bytes.data(), bytes.size());
}

// The image is released only after a successful write, so after a failure the caller still owns it
// and can try another path.
bool WriteBackup(const fs::path& path, std::unique_ptr<BackupImage>& image, bool freeAfter) {
    if (!image || !WriteBackup(path, *image)) return false;
    if (freeAfter) image.reset();
    return true;
}

// Reads in stages, fixed part, list and stream, since each size comes from the stage before. The
// assembled bytes then go through unpackCurrent, which repeats its checks because UnpackBackup
// reaches it without this method.
std::unique_ptr<BackupImage> ReadBackup(const fs::path& givenPath, std::string& error) {
    const fs::path path = mappedPath(givenPath);
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // On some platforms a stream opens on a directory without complaint, so that case is tested
    // separately.
    if (!in || fs::is_directory(path, ec)) {
        error = kErrNotFound;
        return nullptr;
    }
    std::vector<std::uint8_t> bytes(kFixedSize);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    BackupHeader h;
    if (static_cast<std::size_t>(in.gcount()) != kFixedSize || !decodeHeader(bytes, h)) {
        error = kErrHeader;
        return nullptr;
    }
    // A failure to get the size is kept in ec and judged later, because the two layouts report it
    // with different texts.
    const auto fileSize = fs::file_size(path, ec);
    if (h.version < kBackupVersion) {
        if (ec) {
            error = kErrLegacyInspect;
            return nullptr;
        }
        if (fileSize == 0) {
            error = kErrLegacyLength;
            return nullptr;
        }
        try {
            bytes.resize(static_cast<std::size_t>(fileSize));
        } catch (const std::bad_alloc&) {
            error = kErrLegacyMemory;
            return nullptr;
        }
        // The first kFixedSize bytes are already in the buffer, so reading continues behind them.
        in.read(reinterpret_cast<char*>(bytes.data() + kFixedSize),
                static_cast<std::streamsize>(bytes.size() - kFixedSize));
        if (static_cast<std::size_t>(in.gcount()) != bytes.size() - kFixedSize) {
            error = kErrLegacyOpen;
            return nullptr;
        }
        return ConvertLegacyBackup(bytes, error);
    }
    // Read no further than the header promises and the file holds, so a corrupt size never
    // makes a huge allocation.
    if (h.count < 0) {
        error = kErrList;
        return nullptr;
    }
    // The count has 16 bits, so the list is limited to 32767 entries before the file size is
    // consulted.
    const std::size_t list = kEntrySize * static_cast<std::size_t>(h.count);
    bytes.resize(kFixedSize + list);
    in.read(reinterpret_cast<char*>(bytes.data() + kFixedSize), static_cast<std::streamsize>(list));
    if (static_cast<std::size_t>(in.gcount()) != list) {
        error = kErrList;
        return nullptr;
    }
    if (h.compressedSize < 0) {
        error = kErrHeader;
        return nullptr;
    }
    const auto compressed = static_cast<std::size_t>(h.compressedSize);
    // bytes now holds the fixed part and the list, so this asks whether the file also has room for
    // the promised stream. A file that is longer than needed is accepted.
    if (ec || fileSize < bytes.size() + compressed) {
        error = kErrData;
        return nullptr;
    }
    bytes.resize(bytes.size() + compressed);
    in.read(reinterpret_cast<char*>(bytes.data() + kFixedSize + list), static_cast<std::streamsize>(compressed));
    if (static_cast<std::size_t>(in.gcount()) != compressed) {
        error = kErrData;
        return nullptr;
    }
    return unpackCurrent(bytes, error);
}

std::unique_ptr<BackupImage> UnpackBackup(const void* bytes, std::size_t count, std::string& error) {
    // A null pointer counts as no bytes, which unpackAny reports as an invalid header.
    if (!bytes) count = 0;
    return unpackAny(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), count), error);
}

// Builds a current image from the older layout: name at offset 4, time at 36, total size at 40,
// then the two tables and the stream. The data comes out inflated, so the result can be restored
// like any other image that was read.
std::unique_ptr<BackupImage> ConvertLegacyBackup(std::span<const std::uint8_t> archive, std::string& error) {
    if (archive.empty() || archive.size() < kLegacyDataOffset) {
        error = kErrLegacyLength;
        return nullptr;
    }
    const std::uint8_t* a = archive.data();
    auto image = std::make_unique<BackupImage>();
    BackupHeader& h = image->header;
    h.version = kBackupVersion;
    std::memcpy(h.name, a + 4, sizeof h.name);
    // The old field may be full, so its last byte is forced to zero.
    h.name[sizeof h.name - 1] = 0;
    h.created = readInt32(a + 36);
    h.totalSize = readInt32(a + 40);
    // The old header gives no compressed size; everything after the tables counts as the stream.
    const std::size_t compressed = archive.size() - kLegacyDataOffset;
    if (compressed > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        error = kErrLegacyLength;
        return nullptr;
    }
    h.compressedSize = static_cast<std::int32_t>(compressed);

    auto add = [&](const std::string& path, const std::string& title, std::int32_t time, std::int32_t size) {
        BackupEntry e = makeBackupRow(path, title);
        e.modified = time;
        e.size = size;
        image->entries.push_back(e);
    };
    // The old layout had no heading rows, so they are added here. Their size of 0 leaves the
    // positions of the files after them unchanged.
    add("[TITLE]", "Parameters", 0, 0);
    for (std::size_t i = 0; i < kLegacyParmCount; ++i) {
        const std::uint8_t* row = a + kLegacyParmOffset + i * kLegacyParmSize;
        std::string path = boundedText(reinterpret_cast<const char*>(row), kLegacyParmPath);
        // The first empty path ends the table, so fewer than 32 files are possible.
        if (path.empty()) break;
        std::string title = boundedText(reinterpret_cast<const char*>(row + kLegacyParmPath), kLegacyParmTitle);
        // The old rows carry no time of their own, so each file gets the creation time of the
        // archive.
        add(path, title, h.created, readInt32(row + kLegacyParmPath + kLegacyParmTitle));
    }
    add("[COLUMN]", "", 0, 0);
    add("[TITLE]", "Media Settings", 0, 0);
    for (std::size_t i = 0; i < kLegacyMediaCount; ++i) {
        const std::uint8_t* row = a + kLegacyMediaOffset + i * kLegacyMediaSize;
        std::string name = boundedText(reinterpret_cast<const char*>(row), kLegacyMediaName);
        if (name.empty()) break;
        // Media rows store a bare name, which serves as the title too: "a.txt" gets the path
        // "Media/a.txt".
        add("Media/" + name, name, h.created, readInt32(row + kLegacyMediaName));
    }
    // At most 3 headings, 32 parameter files and 64 media files make 99 rows, well within 16 bits.
    h.count = static_cast<std::int16_t>(image->entries.size());
    // The headings guarantee at least one entry, so a negative total is refused here as well,
    // before it is used as a size.
    if (!entriesFit(image->entries, h.totalSize)) {
        error = kErrLegacyInspect;
        return nullptr;
    }
    const auto stream = archive.subspan(kLegacyDataOffset);
    if (!plausibleInflatedSize(h.totalSize, stream.size())) {
        error = kErrLegacyInflate;
        return nullptr;
    }
    try {
        image->data.resize(static_cast<std::size_t>(h.totalSize));
    } catch (const std::bad_alloc&) {
        error = kErrLegacyMemory;
        return nullptr;
    }
    if (!inflateExact(stream, image->data)) {
        error = kErrLegacyInflate;
        return nullptr;
    }
    return image;
}

// Writes the chosen files and carries on after a failed one, so false can mean that some were
// restored. An empty selection takes all; otherwise it is indexed by entry, headings included, and
// entries beyond its end are left out.
bool RestoreBackupFiles(const BackupImage& image, std::span<const std::uint8_t> selection, const fs::path& folder,
                        const CommitFunction& commit) {
    if (image.compressed) return false;
    bool ok = true;
    std::size_t at = 0;
    for (std::size_t i = 0; i < image.entries.size(); ++i) {
        const BackupEntry& e = image.entries[i];
        const std::size_t start = at;
        // at never passes the end of the data, so the subtraction cannot wrap.
        if (e.size < 0 || image.data.size() - at < static_cast<std::size_t>(e.size)) return false;
        // The position moves on before any entry is skipped. With sizes 10, 0 and 20 the third
        // file starts at 10 even when the first is not selected.
        at += static_cast<std::size_t>(e.size);
        if (isTitleRow(e)) continue;
        const std::string stored = entryPath(e);
        if (!selection.empty() && (i >= selection.size() || selection[i] == 0)) continue;
        // Skipping this file is intended, so unlike a refused path it leaves the result true.
        if (namesProtectedFile(stored)) {
            qvf::appLog("Backup: %s is never restored", stored.c_str());
            continue;
        }
        fs::path rel;
        if (!confinedPath(stored, rel)) {
            qvf::appLog("Backup: refused to restore '%s' outside the folder", stored.c_str());
            ok = false;
            continue;
        }
        const fs::path target = folder / rel;
        std::error_code ec;
        // An error here is not reported by itself; the write that follows decides whether the file
        // counts as failed.
        if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
        if (!qvf::replaceFile(target.string(), image.data.data() + start, static_cast<std::size_t>(e.size))) {
            qvf::appLog("Backup: cannot write %s", target.c_str());
            ok = false;
            continue;
        }
        // The commit function is optional and runs only for a file that was written. If it fails,
        // the file stays in place and the result becomes false.
        if (commit && !commit(target.string())) {
            qvf::appLog("Backup: cannot commit %s", target.c_str());
            ok = false;
        }
    }
    return ok;
}

}  // namespace backup
