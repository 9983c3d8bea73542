#pragma once
// Parameter tests run in their own folder with a fresh registry and model 0; the model and the folder come
// back afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "frameworklib/core/parm/qvfparm.h"
#include "state/machine_model.h"
#include "test_util.h"

class ParameterFixture : public testing::Test {
protected:
    void SetUp() override {
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        previousModel_ = MachineModelCode;
        MachineModelCode = 0;
        BuildMachineModelNames();
        fresh();
    }
    void TearDown() override {
        ResetParmRegistry();
        SetParmFolder("");
        MachineModelCode = previousModel_;
        std::filesystem::current_path(cwd_);
    }
    void fresh() {
        ResetParmRegistry();
        SetParmFolder(dir_.str());
        SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
    }
    // A declared key's parameter (also before the files load), or null.
    static QVFparm* find(const std::string& key) {
        QVFparm* p = QVFparm::FindDeclared(key.c_str());
        return p == &ParmFallback ? nullptr : p;
    }
    qvtest::TempDir dir_;
    std::filesystem::path cwd_;
    std::int8_t previousModel_ = 0;
};
