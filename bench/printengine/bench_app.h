#pragma once
// The application the print-engine benchmarks run under: the switches, the head parameters and what a
// benchmark declares more, loaded from a folder of its own that goes with the object.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "printengine/head_parameters.h"

class BenchApp : public QVFapp {
public:
    BenchApp(const char* name, std::vector<std::string> switches, void (*declareMore)() = nullptr) {
        switches.insert(switches.begin(), "ORUfw64");
        ParseCommandLine(switches);
        folder_ = std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        ResetParmRegistry();
        SetParmFolder(folder_.string());
        DeclareHeadParameters();
        if (declareMore) declareMore();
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
