#pragma once
#include <string>

namespace qv::writefilter {

// A file to commit, split the way the filters want it: the volume ("C:", or empty for a rootless
// absolute path) and the path on it, starting with a backslash.
struct CommitPath {
    std::wstring volume;
    std::wstring file;
};

// Makes the path absolute (relative to the working folder), with backslashes and without "." and ".." steps.
// Throws WriteFilterException when no root can be found.
CommitPath prepareCommitPath(const std::string& utf8Path);

}  // namespace qv::writefilter
