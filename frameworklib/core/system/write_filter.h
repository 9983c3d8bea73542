#pragma once
// The framework's glue over the write-filter library: every file kept across reboots is committed here.
#include <string>

// Set when the write-filter library initialised (or failed with anything but "not present").
extern bool WriteFilterAvailable;

bool WriteFilterInit();
bool WriteFilterInitLibrary();
bool WriteFilterInitSystem();
void WriteFilterMessage(const char* text);
bool WriteFilterCommit(const std::string& utf8Path);
bool WriteFilterCommitFile(const std::string& utf8Path);
bool WriteFilterCommitPath(const std::wstring& path);
bool WriteFilterCommitFolder(const std::string& utf8Folder);
bool WriteFilterIsEnabled();
bool WriteFilterEnable();
bool WriteFilterDisable();
void WriteFilterExit();
void WriteFilterClose();
