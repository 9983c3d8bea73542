#pragma once
// The administrators and users lists with their files "admins.dat" and "users.dat".
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One record of "users.dat" and "admins.dat".
struct UserRecord {
    char name[32];            // zero-terminated
    std::uint8_t password[30];  // scrambled, not terminated
    std::uint8_t length;      // password length in bytes
    std::int8_t level;        // administrators store their level minus 1
};
static_assert(sizeof(UserRecord) == 64);

constexpr std::size_t kUserNameMax = 31;
constexpr std::size_t kUserPasswordMax = 30;
// Offsets inside the first record of an administrators file that only the import check reads.
constexpr std::size_t kAdminsCrcOffset = 28;
constexpr std::size_t kAdminsNumberOffset = 56;

enum UserListKind : std::int32_t { UsersList = 0, AdminsList = 1 };

// Results of AddUser; the negative ones are shown through the error registry.
constexpr std::int32_t kUserNameTaken = -1;
constexpr std::int32_t kUserPasswordMismatch = -3;
constexpr std::int32_t kUserTooLong = -4;

// The scrambled form of the first length bytes of password, as a record stores them; with letters set,
// each byte becomes the lower-case letter of its value modulo 26.
void ScramblePassword(const char* password, std::uint8_t* output, std::int32_t length, bool letters);

class UserLists {
public:
    // Files are read and written in folder (the working folder when empty).
    explicit UserLists(std::string folder = {});

    std::int32_t CheckLogin(std::string& name, const std::string& password, bool matchName) const;
    std::int32_t AddUser(std::int32_t list, const std::string& name, const std::string& password,
                         const std::string& confirmation, std::int32_t level);
    bool DeleteUser(const std::string& name);
    bool SetPassword(const std::string& name, const std::string& password);
    bool GetUser(std::int32_t list, std::int32_t index, std::string& name, std::int32_t* level) const;
    bool UserExists(const std::string& name) const;
    std::int32_t Count(std::int32_t list) const;

    // Each given path that exists replaces its list; then both files are saved.
    bool LoadUsers(const char* adminsPath, const char* usersPath);
    // false when a file could not be written or committed.
    bool SaveUsers();
    bool CheckAdminsFile(const std::string& path) const;
    // Removes what writers of the two files killed before their rename left beside them.
    void RemoveStaleTemporaries() const;

    std::string AdminsPath() const;
    std::string UsersPath() const;

private:
    // own: the list's own file, which is kept as "<file>.bad" when it is damaged.
    static bool readList(const std::string& path, std::vector<UserRecord>& list, bool own);
    static bool writeList(const std::string& path, const std::vector<UserRecord>& list);
    bool saveLocked();

    std::string folder_;
    mutable std::mutex mutex_;
    std::vector<UserRecord> admins_;
    std::vector<UserRecord> users_;
};
