#pragma once
// Data-file tests run in a fresh working folder, where the data files live.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace datatest {

class DataFolder : public testing::Test {
protected:
    void SetUp() override {
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(cwd_); }
    static std::string bytesOf(const std::string& path) { return qvtest::readFile(path); }
    static std::int64_t sizeOf(const std::string& path) {
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        return ec ? -1 : static_cast<std::int64_t>(size);
    }
    // The record script: "write" each kind's fixture to its file, or "check" that each file holds exactly
    // its kind's records. One run for many files: the interpreter's start is the slow part.
    static qvtest::CommandResult records(const std::string& command,
                                         const std::vector<std::pair<std::string, std::string>>& kindsAndFiles) {
        std::string line = "python3 " QV_TEST_DIR "/data/data_records.py " + command;
        for (const auto& [kind, file] : kindsAndFiles) line += " " + kind + " '" + file + "'";
        return qvtest::run(line + " 2>&1");
    }
    qvtest::TempDir dir_;
    std::filesystem::path cwd_;
};

}  // namespace datatest
