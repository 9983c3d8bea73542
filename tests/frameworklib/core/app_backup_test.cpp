/*
 * Takes two files through a whole backup cycle: pack them into an image, write it to drive E,
 * change the originals, restore and compare. The drive is a temporary folder mapped as E:, and the
 * relative file names resolve in a second temporary folder made current.
 */
#include <gtest/gtest.h>

#include "app_test_util.h"
#include "frameworklib/core/app/qvfapp.h"
#include "platform/drives/drive_map.h"
#include "test_util.h"

namespace {

TEST(AppBackup, DefaultSlotsWriteAndRestoreThroughADrive) {
    qvtest::TempDir work, drive;
    qvtest::CurrentFolder cwd(work.path());
    qv::platform::setDriveRoot('E', drive.str());
    qvtest::writeFile(work / "a.par", "A=1\n");
    qvtest::writeFile(work / "admins.dat", "admins");
    QVFapp app;
    EXPECT_EQ(app.BuildBackup(), nullptr);
    std::string name, extensions;
    EXPECT_EQ(app.GetBackupName(name, extensions), 0);
    // The extension brings its own dot, so name + extensions is already a complete file name.
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(extensions, ".qvfbk");

    const backup::BackupEntry table[] = {backup::makeBackupRow("[TITLE]", "Parameters"),
                                         backup::makeBackupRow("a.par", "A"),
                                         backup::makeBackupRow("admins.dat", "Admins"), backup::BackupEntry{}};
    auto image = app.PackBackup("Machine", table);
    ASSERT_TRUE(image);
    ASSERT_TRUE(app.WriteBackup("E:/" + name + extensions, image, true));
    // WriteBackup leaves the caller's pointer empty, so the image cannot be used after this call.
    EXPECT_FALSE(image);
    EXPECT_TRUE(std::filesystem::exists(drive / (name + extensions)));

    qvtest::writeFile(work / "a.par", "A=2\n");
    qvtest::writeFile(work / "admins.dat", "changed");
    std::string error;
    EXPECT_TRUE(app.RestoreBackup("E:/" + name + extensions, {}, error)) << error;
    EXPECT_EQ(qvtest::readFile(work / "a.par"), "A=1\n");
    // Packed like a.par, yet this restore leaves the changed admins.dat alone.
    EXPECT_EQ(qvtest::readFile(work / "admins.dat"), "changed");
    EXPECT_FALSE(app.RestoreBackup("E:/missing.qvfbk", {}, error));
    EXPECT_EQ(error, "<Backup file not found>");
    qv::platform::setDriveRoot('E', "");
}

}  // namespace
