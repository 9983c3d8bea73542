#pragma once
// Drive letters of paths written for the machine's Windows PC ("C:/Updates", "D:/admins.dat").
// "C:" is the program's data root (the working folder unless configured); "D:" to "J:" are
// removable-drive mount points, configured through QV_DRIVE_D .. QV_DRIVE_J or setDriveRoot.
#include <string>

namespace qv::platform {

// The path with its drive letter replaced by the drive's folder; other paths come back unchanged
// (backslashes become slashes). A removable drive without a folder maps below "/media".
std::string mapDrivePath(const std::string& path);

// Sets the folder of drive letter 'C' to 'J'; an empty folder restores the default.
void setDriveRoot(char letter, const std::string& folder);

// True for the letters that map to a folder here ('C' to 'J', either case).
bool isMappedDrive(char letter);

// True when the path starts with a drive letter and a colon.
bool hasDriveLetter(const std::string& path);

}  // namespace qv::platform
