#pragma once
// The application the print-engine benchmarks run under: the switches, the head parameters and what a
// benchmark declares more, loaded from a folder of its own that goes with the object.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "printengine/head_parameters.h"
#include "printengine/job_start.h"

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

inline void SetBenchParm(const char* key, double value) { QVFparm::Find(key)->SetValue(value, false); }

// One head per colour on the given number of colours.
inline void SetBenchHeads(int colours) {
    SetBenchParm("HeadsLayout.NumberOfColors", colours);
    SetBenchParm("HeadsLayout.HeadsPerColor", 1);
    SetBenchParm("HeadsLayout.NumberOfHeads", 1);
}

// An internal two-pass job of 4-bit input at 600 dpi, levels 1 to 3.
inline JobHeader BenchJobHeader(int width, int height) {
    JobHeader job{};
    std::strcpy(job.name, "bench");
    job.width = width;
    job.height = height;
    job.xResolution = job.yResolution = 600;
    job.passes = 2;
    job.advances[printengine::kIndexInputBits] = 4;
    job.advances[printengine::kIndexLevelCode] = 3;
    job.levelMap[1] = 1;
    job.levelMap[2] = 2;
    job.levelMap[3] = 3;
    job.jobFlags = printengine::kJobInternal;
    return job;
}
