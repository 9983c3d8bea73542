#pragma once
// The application a print-engine benchmark runs under: the given command line, parameters declared by the
// benchmark and loaded from a folder of its own, removed at the end; errors are dropped.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"

class BenchApp : public QVFapp {
public:
    BenchApp(std::vector<std::string> commandLine, void (*declare)()) {
        commandLine.insert(commandLine.begin(), "ORUfw64");
        ParseCommandLine(commandLine);
        folder_ = std::filesystem::temp_directory_path() / ("bench_engine_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        ResetParmRegistry();
        SetParmFolder(folder_.string());
        declare();
        Load();
    }
    ~BenchApp() override {
        ResetParmRegistry();
        SetParmFolder("");
        std::filesystem::remove_all(folder_);
    }
    bool SetError(const ErrorRecord&) override { return false; }

private:
    std::filesystem::path folder_;
};
