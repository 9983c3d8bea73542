/*
 * Keeps two lists of fixed 64-byte records in memory and mirrors them to two files, finding
 * records by linear search. Public methods that touch the lists take mutex_ first, and changes end
 * in saveLocked, which rewrites both files while the lock is held. The mutex is not recursive, so
 * code that already holds it must call saveLocked and not SaveUsers. Records hold passwords in
 * scrambled form, and a login scrambles the given password before comparing. Administrators are
 * stored one level lower than callers see: AddUser subtracts the one, CheckLogin and GetUser add
 * it back.
 */
#include "frameworklib/core/app/user_list.h"

#include <zlib.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "frameworklib/core/app/app_log.h"
#include "corelib/utils/filesystem.h"
#include "frameworklib/core/app/safe_file.h"
#include "platform/drives/drive_map.h"

namespace {

constexpr const char* kAdminsFile = "admins.dat";
constexpr const char* kUsersFile = "users.dat";

// Stored passwords depend on these bytes; changing one makes records already on disk stop matching
// their passwords.
constexpr std::uint8_t kScrambleTable[32] = {
    0x6B, 0x1F, 0xA2, 0x57, 0xC4, 0x38, 0x9D, 0x02, 0xE7, 0x4A, 0xB1, 0x76, 0x2C, 0xD9, 0x83, 0x15,
    0x5E, 0xF0, 0x47, 0x9A, 0x23, 0xBC, 0x61, 0x0E, 0xD4, 0x7F, 0x32, 0xA8, 0x59, 0xC6, 0x1B, 0x8D};

std::string recordName(const UserRecord& r) { return std::string(r.name, strnlen(r.name, sizeof r.name)); }

// The size check comes first because the local buffer holds only kUserPasswordMax bytes. Comparing
// the lengths as well keeps a password from matching a record that merely starts with it.
bool passwordMatches(const UserRecord& r, const std::string& password) {
    if (password.size() > kUserPasswordMax || r.length != password.size()) return false;
    std::uint8_t scrambled[kUserPasswordMax];
    ScramblePassword(password.data(), scrambled, static_cast<std::int32_t>(password.size()), false);
    return std::memcmp(scrambled, r.password, password.size()) == 0;
}

// The caller must have checked the size against kUserPasswordMax, as AddUser and SetPassword do.
// Clearing the whole field first leaves no tail of a longer old password behind a shorter new one.
void setPassword(UserRecord& r, const std::string& password) {
    std::memset(r.password, 0, sizeof r.password);
    ScramblePassword(password.data(), r.password, static_cast<std::int32_t>(password.size()), false);
    r.length = static_cast<std::uint8_t>(password.size());
}

// Assembles the value lowest byte first, whatever the host's byte order or the pointer's
// alignment: the bytes 01 02 00 00 give 0x0201, which is 513.
std::uint32_t readU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string joinPath(const std::string& folder, const char* name) {
    // Without this case an empty folder would give "/admins.dat", a path at the root, and not one
    // in the working folder.
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

void ScramblePassword(const char* password, std::uint8_t* output, std::int32_t length, bool letters) {
    for (std::int32_t i = 0; i < length; ++i) {
        auto b = static_cast<std::uint8_t>(password[i]);
        // The position enters through the table byte and the term 3 * i, so a repeated character
        // does not simply repeat its output byte. The factor 0x25 is odd, so at one position
        // different bytes stay different after the cut to 8 bits, and comparing scrambled bytes is
        // as exact as comparing the passwords.
        auto s = static_cast<std::uint8_t>(((b ^ kScrambleTable[i % 32]) * 0x25u) + 0x5Cu + 3u * static_cast<unsigned>(i));
        // Folding to letters loses information: the values 0 and 26 both become 'a'. Records are
        // therefore built with letters off.
        output[i] = letters ? static_cast<std::uint8_t>('a' + s % 26) : s;
    }
}

UserLists::UserLists(std::string folder) : folder_(std::move(folder)) {}

std::string UserLists::AdminsPath() const { return joinPath(folder_, kAdminsFile); }
std::string UserLists::UsersPath() const { return joinPath(folder_, kUsersFile); }

// Returns the level of the matching record. With matchName off, the password alone selects the
// record, and an empty name is filled in from it. A result of 0 means no match or a stored level
// that comes out as 0.
std::int32_t UserLists::CheckLogin(std::string& name, const std::string& password, bool matchName) const {
    std::lock_guard lock(mutex_);
    auto matches = [&](const UserRecord& r) {
        return passwordMatches(r, password) && (!matchName || recordName(r) == name);
    };
    const UserRecord* found = nullptr;
    std::int32_t level = 0;
    for (const UserRecord& r : users_) {
        if (matches(r)) {
            found = &r;
            level = r.level;
            break;
        }
    }
    // This search runs even after a user has matched, so an administrator with the same
    // credentials wins. An administrator stored with level 2 gives 3, a user stored with level 2
    // gives 2.
    for (const UserRecord& r : admins_) {
        if (matches(r)) {
            found = &r;
            level = r.level + 1;
            break;
        }
    }
    if (!found) return 0;
    if (name.empty()) name = recordName(*found);
    return level;
}

std::int32_t UserLists::AddUser(std::int32_t list, const std::string& name, const std::string& password,
                                const std::string& confirmation, std::int32_t level) {
    std::lock_guard lock(mutex_);
    // Names are unique across both lists, because DeleteUser and SetPassword find a record by name
    // alone.
    for (const auto* l : {&admins_, &users_})
        for (const UserRecord& r : *l)
            if (recordName(r) == name) return kUserNameTaken;
    if (password != confirmation) return kUserPasswordMismatch;
    // The record has room for no more; a longer name or password would be cut or overflow it.
    if (name.size() > kUserNameMax || password.size() > kUserPasswordMax || name.find('\0') != std::string::npos)
        return kUserTooLong;
    // The record starts zeroed, so a name of up to 31 bytes keeps a terminator in its 32-byte
    // field.
    UserRecord r{};
    std::memcpy(r.name, name.data(), name.size());
    setPassword(r, password);
    r.level = static_cast<std::int8_t>(list == AdminsList ? level - 1 : level);
    (list == AdminsList ? admins_ : users_).push_back(r);
    // The return value describes the list in memory; a failed save is logged by writeList.
    saveLocked();
    return 0;
}

bool UserLists::DeleteUser(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto* l : {&admins_, &users_}) {
        for (auto it = l->begin(); it != l->end(); ++it) {
            if (recordName(*it) == name) {
                // Erasing invalidates the iterators of this list, so the method saves and returns
                // without continuing the loop.
                l->erase(it);
                saveLocked();
                return true;
            }
        }
    }
    return false;
}

bool UserLists::SetPassword(const std::string& name, const std::string& password) {
    if (password.size() > kUserPasswordMax) return false;
    std::lock_guard lock(mutex_);
    for (auto* l : {&admins_, &users_}) {
        for (UserRecord& r : *l) {
            if (recordName(r) == name) {
                setPassword(r, password);
                saveLocked();
                return true;
            }
        }
    }
    return false;
}

bool UserLists::GetUser(std::int32_t list, std::int32_t index, std::string& name, std::int32_t* level) const {
    std::lock_guard lock(mutex_);
    const auto& l = list == AdminsList ? admins_ : users_;
    // The negative test must precede the cast, which would turn -1 into a huge unsigned index.
    if (index < 0 || static_cast<std::size_t>(index) >= l.size()) return false;
    const UserRecord& r = l[static_cast<std::size_t>(index)];
    name = recordName(r);
    if (level) *level = list == AdminsList ? r.level + 1 : r.level;
    return true;
}

bool UserLists::UserExists(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto* l : {&admins_, &users_})
        for (const UserRecord& r : *l)
            if (recordName(r) == name) return true;
    return false;
}

std::int32_t UserLists::Count(std::int32_t list) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>((list == AdminsList ? admins_ : users_).size());
}

// Fills a local vector and swaps it in at the end, so a file that cannot be opened leaves the list
// as it was. An empty file gives an empty list.
bool UserLists::readList(const std::string& path, std::vector<UserRecord>& list, bool own) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<UserRecord> read;
    UserRecord r;
    while (in.read(reinterpret_cast<char*>(&r), sizeof r)) read.push_back(r);
    // After the last read fails, gcount tells how many bytes of an incomplete record were left: a
    // file of 150 bytes gives two records and a rest of 22.
    if (std::streamsize rest = in.gcount(); rest > 0) {
        // A cut record: the whole records are taken, and the file that the next save rewrites is kept as it was.
        std::uintmax_t size = read.size() * sizeof(UserRecord) + static_cast<std::uintmax_t>(rest);
        if (own && qvf::keepDamagedCopy(path))
            qvf::appLog("%s: size %ju is not a multiple of %zu, %zu records read, file kept as %s.bad", path.c_str(),
                        size, sizeof(UserRecord), read.size(), path.c_str());
        else
            qvf::appLog("%s: size %ju is not a multiple of %zu, %zu records read", path.c_str(), size,
                        sizeof(UserRecord), read.size());
    }
    list = std::move(read);
    return true;
}

bool UserLists::writeList(const std::string& path, const std::vector<UserRecord>& list) {
    if (!qvf::replaceFile(path, list.data(), list.size() * sizeof(UserRecord))) {
        qvf::appLog("%s cannot be written (%s)", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!qvf::commitFile(path)) {
        qvf::appLog("%s cannot be committed", path.c_str());
        return false;
    }
    return true;
}

bool UserLists::LoadUsers(const char* adminsPath, const char* usersPath) {
    std::lock_guard lock(mutex_);
    for (auto [given, list, own] : {std::tuple(adminsPath, &admins_, AdminsPath()), std::tuple(usersPath, &users_, UsersPath())}) {
        // A null path leaves that list alone, though its file is still rewritten by the save
        // below.
        if (!given) continue;
        std::string path = qv::platform::mapDrivePath(given);
        // The comparison is made on the mapped path, so a damaged file imported from elsewhere is
        // not copied; only the list's own file is about to be overwritten.
        readList(path, *list, path == own);
    }
    return saveLocked();
}

void UserLists::RemoveStaleTemporaries() const {
    for (const std::string& path : {AdminsPath(), UsersPath()}) qvf::removeStaleTemporaries(path);
}

bool UserLists::SaveUsers() {
    std::lock_guard lock(mutex_);
    return saveLocked();
}

// The caller must hold mutex_. Both writes run before the results are combined, so a failure on
// the first file does not keep the second from being saved.
bool UserLists::saveLocked() {
    bool admins = writeList(AdminsPath(), admins_);
    bool users = writeList(UsersPath(), users_);
    return admins && users;
}

// Accepts a file whose number is higher than that of the first administrator in memory and whose
// checksum matches; it changes no list. The size check guarantees one full record, which covers
// both offsets read below.
bool UserLists::CheckAdminsFile(const std::string& path) const {
    std::string bytes;
    if (!qv::utils::read_file(qv::platform::mapDrivePath(path), bytes) || bytes.size() < sizeof(UserRecord))
        return false;
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::uint32_t number = readU32(data + kAdminsNumberOffset);
    std::uint32_t stored = readU32(data + kAdminsCrcOffset);
    std::uint32_t current = 0;
    {
        std::lock_guard lock(mutex_);
        // With no administrators the current number stays 0, so the file needs at least 1. If it
        // is 5, a file with 5 is refused and one with 6 goes on to the checksum.
        if (!admins_.empty()) current = readU32(reinterpret_cast<const unsigned char*>(&admins_[0]) + kAdminsNumberOffset);
    }
    if (number <= current) return false;
    uLong crc = crc32(0L, Z_NULL, 0);
    // The checksum runs from byte 32 to the end of the file. It covers the number at offset 56 but
    // not the stored checksum at offset 28, which could not include itself.
    crc = crc32(crc, data + 32, static_cast<uInt>(bytes.size() - 32));
    return static_cast<std::uint32_t>(crc) == stored;
}
