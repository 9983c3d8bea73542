/*
 * UserLists keeps administrators and users in two files of 64-byte records, and these tests check
 * both its answers and the bytes it writes. In a record the name starts at 0, the scrambled
 * password at 32, its length is at 62 and the level at 63. AddUser, SetPassword and DeleteUser
 * change the lists, CheckLogin searches them by password, and a fresh object sees saved entries
 * after LoadUsers. The later tests cover importing an administrators file from a drive, use from
 * several threads, and commits to the write filter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "frameworklib/core/app/user_list.h"
#include "platform/drives/drive_map.h"
#include "test_util.h"

namespace {

using qvtest::TempDir;

TEST(Users, AddLoginAndRoundTripThroughTheFiles) {
    TempDir dir;
    {
        // The block destroys this object before the files are read, so the logins further down
        // work from what reached the disk.
        UserLists users(dir.str());
        EXPECT_EQ(users.AddUser(AdminsList, "boss", "secret", "secret", 5), 0);
        EXPECT_EQ(users.AddUser(UsersList, "anna", "pw1", "pw1", 2), 0);
        EXPECT_EQ(users.AddUser(UsersList, "bert", "same", "same", 1), 0);
        EXPECT_EQ(users.AddUser(UsersList, "carl", "same", "same", 3), 0);
        EXPECT_EQ(users.AddUser(AdminsList, "root", "shared", "shared", 4), 0);
        EXPECT_EQ(users.AddUser(UsersList, "dora", "shared", "shared", 1), 0);
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "admins.dat"), 2 * 64u);
    EXPECT_EQ(std::filesystem::file_size(dir / "users.dat"), 4 * 64u);
    std::string admins = qvtest::readFile(dir / "admins.dat");
    EXPECT_EQ(static_cast<std::int8_t>(admins[63]), 4);  // administrators store their level minus 1
    // Byte 62 holds the password length, 6 for "secret".
    EXPECT_EQ(static_cast<std::uint8_t>(admins[62]), 6);

    UserLists users(dir.str());
    ASSERT_TRUE(users.LoadUsers(users.AdminsPath().c_str(), users.UsersPath().c_str()));
    struct Case {
        std::string name;
        std::string password;
        bool matchName;
        std::int32_t level;
        std::string nameOut;
    };
    const std::vector<Case> cases = {
        {"", "secret", false, 5, "boss"},
        {"", "pw1", false, 2, "anna"},
        {"", "same", false, 1, "bert"},     // first user of two with the same password
        {"", "shared", false, 4, "root"},   // an administrator wins over a user
        {"carl", "same", true, 3, "carl"},  // the web login names the user
        {"dora", "shared", true, 1, "dora"},
        {"anna", "secret", true, 0, "anna"},
        {"", "Secret", false, 0, ""},
        {"", "secre", false, 0, ""},
        {"", "", false, 0, ""},
        {"", std::string(40, 'x'), false, 0, ""},
    };
    for (const auto& c : cases) {
        // CheckLogin reads the name only when matchName is set and overwrites it on success, so it
        // gets a copy. After a refusal the name stays as given, as with anna and the wrong
        // password.
        std::string name = c.name;
        EXPECT_EQ(users.CheckLogin(name, c.password, c.matchName), c.level) << c.password;
        EXPECT_EQ(name, c.nameOut) << c.password;
    }
    std::string name;
    std::int32_t level = 0;
    ASSERT_TRUE(users.GetUser(AdminsList, 0, name, &level));
    EXPECT_EQ(name, "boss");
    // The level comes back as 5 although the file stores 4; the offset for administrators is
    // undone on reading.
    EXPECT_EQ(level, 5);
    // Two administrators have indexes 0 and 1, so 2 is already out of range.
    EXPECT_FALSE(users.GetUser(AdminsList, 2, name, &level));
    EXPECT_FALSE(users.GetUser(UsersList, -1, name, nullptr));
}

TEST(Users, RefusalsDeletesAndPasswordChanges) {
    TempDir dir;
    UserLists users(dir.str());
    ASSERT_EQ(users.AddUser(AdminsList, "boss", "a", "a", 5), 0);
    struct Case {
        std::int32_t list;
        std::string name;
        std::string password;
        std::string confirmation;
        std::int32_t result;
    };
    // The cases run in order on one object: anna is refused twice, then added as a user, and is
    // therefore taken for the administrators as well. The longest name is 31 characters, which
    // leaves a zero in its 32-byte field, and the longest password is 30.
    const std::vector<Case> cases = {
        {UsersList, "boss", "b", "b", kUserNameTaken},
        {UsersList, "anna", "b", "c", kUserPasswordMismatch},
        {UsersList, std::string(32, 'n'), "b", "b", kUserTooLong},
        {UsersList, "anna", std::string(31, 'p'), std::string(31, 'p'), kUserTooLong},
        {UsersList, std::string(31, 'n'), std::string(30, 'p'), std::string(30, 'p'), 0},
        {UsersList, "anna", "b", "b", 0},
        {AdminsList, "anna", "b", "b", kUserNameTaken},
    };
    for (const auto& c : cases)
        EXPECT_EQ(users.AddUser(c.list, c.name, c.password, c.confirmation, 1), c.result) << c.name;
    std::string name;
    // Name and password at their full length must also work for a login, not just be stored.
    EXPECT_EQ(users.CheckLogin(name, std::string(30, 'p'), false), 1);
    EXPECT_EQ(name, std::string(31, 'n'));

    // A refused change leaves the old password in place; after the accepted one "b" no longer logs
    // in and "new" does.
    EXPECT_FALSE(users.SetPassword("anna", std::string(31, 'q')));
    EXPECT_TRUE(users.SetPassword("anna", "new"));
    name.clear();
    EXPECT_EQ(users.CheckLogin(name, "b", false), 0);
    EXPECT_EQ(users.CheckLogin(name, "new", false), 1);
    EXPECT_FALSE(users.SetPassword("nobody", "x"));

    // DeleteUser takes only a name and finds it in either list: anna is a user, boss an
    // administrator. This works without mix-ups because a name may exist just once across both.
    EXPECT_TRUE(users.DeleteUser("anna"));
    EXPECT_FALSE(users.UserExists("anna"));
    EXPECT_TRUE(users.DeleteUser("boss"));
    EXPECT_FALSE(users.DeleteUser("boss"));
    // Deleting the last administrator leaves an empty file. The users file keeps one record, the
    // user with the 31-letter name.
    EXPECT_EQ(std::filesystem::file_size(dir / "admins.dat"), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir / "users.dat"), 64u);

    UserLists empty(dir.str() + "/missing-folder");
    EXPECT_FALSE(empty.DeleteUser("boss"));
    EXPECT_FALSE(empty.SaveUsers());  // a failed write is reported, not taken for success
}

TEST(Users, ScrambledFormMatchesTheStoredPassword) {
    TempDir dir;
    UserLists users(dir.str());
    const std::string password = "Pass word 1234567890-=+xyzABC";
    ASSERT_EQ(users.AddUser(UsersList, "u", password, password, 1), 0);
    std::string file = qvtest::readFile(dir / "users.dat");
    std::uint8_t out[40] = {};
    // The scrambled form depends on the password and its length, not on the user name, so the same
    // call reproduces the bytes stored at offset 32.
    ScramblePassword(password.data(), out, static_cast<std::int32_t>(password.size()), false);
    EXPECT_EQ(std::memcmp(out, file.data() + 32, password.size()), 0);
    EXPECT_NE(std::memcmp(out, password.data(), password.size()), 0);

    std::uint8_t letters[40] = {};
    // With the last argument true the output is lower-case letters, one for each password
    // character.
    ScramblePassword(password.data(), letters, static_cast<std::int32_t>(password.size()), true);
    for (std::size_t i = 0; i < password.size(); ++i) {
        EXPECT_GE(letters[i], 'a');
        EXPECT_LE(letters[i], 'z');
    }
    EXPECT_EQ(letters[password.size()], 0);
    std::uint8_t untouched[4] = {9, 9, 9, 9};
    // A length of zero or less writes nothing to the output.
    ScramblePassword("abc", untouched, 0, false);
    ScramblePassword("abc", untouched, -1, true);
    EXPECT_EQ(untouched[0], 9);
}

// Administrators files as the service tool prepares them: number at 56 and CRC-32 at 28 of the first
// record. Each file is (name, number, CRC right); one python run makes them all.
struct AdminsFile {
    std::string name;
    std::uint32_t number;
    bool goodCrc;
};

void makeAdminsFiles(const std::filesystem::path& folder, const std::vector<AdminsFile>& files) {
    std::string list;
    for (const auto& f : files)
        list += "('" + f.name + "', " + std::to_string(f.number) + ", " + (f.goodCrc ? "True" : "False") + "),";
    // The order of the packing matters. The number at 56 lies in the range from byte 32 on that
    // the CRC covers, so it goes in first; the CRC itself sits at 28, outside that range. A wrong
    // CRC differs from the right one in its lowest bit.
    std::string script =
        "import os, struct, sys, zlib\n"
        "for name, number, good in [" + list + "]:\n"
        "    recs = b''\n"
        "    for user, level in ((b'chief', 4), (b'second', 2)):\n"
        "        recs += struct.pack('<32s30sBb', user, b'\\x11' * 3, 3, level)\n"
        "    recs = bytearray(recs)\n"
        "    struct.pack_into('<I', recs, 56, number)\n"
        "    crc = zlib.crc32(bytes(recs[32:])) ^ (0 if good else 1)\n"
        "    struct.pack_into('<I', recs, 28, crc)\n"
        "    open(os.path.join(sys.argv[1], name), 'wb').write(recs)\n";
    // The script gets its own folder, so the target folder receives only the data files.
    qvtest::TempDir tmp;
    qvtest::writeFile(tmp / "mk.py", script);
    ASSERT_EQ(qvtest::run("python3 " + (tmp / "mk.py").string() + " '" + folder.string() + "'").exitCode, 0);
}

TEST(Users, AdministratorsFileImportedOnlyWhenNewerAndIntact) {
    TempDir dir, drive;
    qv::platform::setDriveRoot('D', drive.str());
    UserLists users(dir.str());
    // The file in use has number 5, the value the candidates below are measured against.
    makeAdminsFiles(dir.path(), {{"admins.dat", 5, true}});
    ASSERT_TRUE(users.LoadUsers(users.AdminsPath().c_str(), nullptr));
    ASSERT_EQ(users.Count(AdminsList), 2);

    const std::vector<AdminsFile> cases = {
        {"newer.dat", 6, true},  {"same.dat", 5, true},          {"older.dat", 4, true},
        {"badcrc.dat", 6, false}, {"high.dat", 0x80000000u, true}, {"admins.dat", 9, true},
    };
    // The answers pair with the cases by position. The number is compared unsigned: 0x80000000
    // counts as newer than 5, while as a signed value it would be negative and refused.
    const std::vector<bool> offered = {true, false, false, false, true, true};
    makeAdminsFiles(drive.path(), cases);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(users.CheckAdminsFile("D:/" + cases[i].name), offered[i]) << cases[i].name;
    EXPECT_FALSE(users.CheckAdminsFile("D:/missing.dat"));
    // Four bytes are less than one record, so neither the number nor the CRC can be read.
    qvtest::writeFile(drive / "short.dat", "tiny");
    EXPECT_FALSE(users.CheckAdminsFile("D:/short.dat"));

    ASSERT_TRUE(users.LoadUsers("D:/admins.dat", nullptr));
    // The first record is written back unchanged, so the import check still holds for the copy.
    EXPECT_EQ(qvtest::readFile(dir / "admins.dat"), qvtest::readFile(drive / "admins.dat"));
    // The load took the file over with its number 9, and an equal number is not newer, so the same
    // file is not offered again.
    EXPECT_FALSE(users.CheckAdminsFile("D:/admins.dat"));
    std::string name;
    std::int32_t level = 0;
    ASSERT_TRUE(users.GetUser(AdminsList, 1, name, &level));
    EXPECT_EQ(name, "second");
    EXPECT_EQ(level, 3);
    qv::platform::setDriveRoot('D', "");
}

TEST(Users, ConcurrentPanelAndWebUse) {
    TempDir dir;
    UserLists users(dir.str());
    ASSERT_EQ(users.AddUser(AdminsList, "boss", "root", "root", 5), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run. It is part of each name, so no two threads add the same user.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::string name = "u" + std::to_string(t) + "_" + std::to_string(i);
                users.AddUser(UsersList, name, "pw", "pw", 1);
                std::string who;
                users.CheckLogin(who, "root", false);
                if (i % 2) users.DeleteUser(name);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each thread adds 25 users and deletes the 12 with an odd number, so 13 remain and four
    // threads leave 52. A lost update in memory or in the file would change one of the two counts.
    EXPECT_EQ(users.Count(UsersList), 4 * 13);
    EXPECT_EQ(std::filesystem::file_size(dir / "users.dat"), 4 * 13 * 64u);
}

}  // namespace

#include "frameworklib/core/system/write_filter.h"
#include "writefilterlib/fake_filter.h"

namespace {

TEST(Users, SavedFilesAreCommittedAndAFailedCommitIsReported) {
    namespace fake = qv::writefilter::fake;
    auto state = std::make_shared<fake::FakeState>();
    fake::select(state);
    ASSERT_TRUE(WriteFilterInit());
    TempDir dir;
    UserLists users(dir.str());
    ASSERT_EQ(users.AddUser(UsersList, "anna", "pw", "pw", 1), 0);
    auto commits = state->commits();
    // One AddUser saves both lists, administrators first, although only the users changed. The
    // committed paths end in a backslash and the file name.
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_TRUE(commits[0].ends_with("\\admins.dat")) << commits[0];
    EXPECT_TRUE(commits[1].ends_with("\\users.dat")) << commits[1];

    state->setFailures({.commit = true});
    // Here the commit fails, not the write, and SaveUsers has to report that too.
    EXPECT_FALSE(users.SaveUsers());
    WriteFilterExit();
    fake::select(nullptr);
}

}  // namespace
