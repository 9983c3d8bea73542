#pragma once
// Shared by the stream, buffer and cipher suites: byte helpers and running openssl on files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "corelib/io/buffer.h"
#include "corelib/qv.h"
#include "test_util.h"

namespace qvtest {

// Starts the library for each test, as every user of files must.
class LibraryTest : public testing::Test {
protected:
    void SetUp() override { qv::initialize(0); }
    void TearDown() override { qv::shutdown(); }
    TempDir dir_;
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
};

inline std::string bytesOf(const qv::io::Buffer& b) {
    return b.size() ? std::string(reinterpret_cast<const char*>(b.data()), b.size()) : std::string();
}

inline qv::io::Buffer bufferOf(const std::string& s) {
    qv::io::Buffer b;
    b.assign(s.data(), static_cast<std::uint32_t>(s.size()));
    return b;
}

inline std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Runs a command that must succeed and returns its standard output.
inline std::string mustRun(const std::string& command) {
    CommandResult r = run(command + " 2>/dev/null");
    EXPECT_EQ(r.exitCode, 0) << command;
    return r.output;
}

}  // namespace qvtest
