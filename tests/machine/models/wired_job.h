#pragma once
// A job for the printer control on the wired belt machine, without heads: the job start's parameters the belt
// machine tests do not declare, and a small unidirectional job header.
#include <vector>

#include "models/belt_fixture.h"
#include "printengine/job_start.h"

namespace wired_job {

inline const std::vector<belt_test::Parameter> kJobKeys = {
    {"Settings.Carriage.SpeedLimit", 100},
    {"Motion.Carriage.ReturnSpeed", 50},
    {"Motion.Carriage.PrintingPosition", 0},
    {"Motion.Carriage.Width", 0},
    {"Motion.Carriage.MinPulsesLimit", 0},
    {"Motion.Carriage.MaxPulsesLimit", 1e9},
    {"Motion.CarriageLamps.Installed", 0},
    {"Motion.CarriageLamps.Size", 0},
    {"Motion.CarriageLamps.Offset", 0},
    {"Motion.CarriageLamps.HeadsBoundingBox", 0},
    {"Motion.Belt.MaxSpeed", 100},
    {"Status.PrintStart", 0},
    {"Settings.Carriage.XOverRunMMstart", 0},
    {"Settings.Carriage.XOverRunMMend", 0},
};

inline void SetJob() {
    using namespace printengine;
    Job = JobHeader{};
    Job.width = 1200;  // 50.8 mm at 600 dpi
    Job.xResolution = Job.yResolution = 600;
    Job.passes = Job.advances[kIndexPasses] = 1;
    Job.direction = 0;
    Job.speedClass = 1;
    Job.banks = 1;
    Job.returnToCapping = 1;
    Job.feedCounts[0] = 2000;
    Job.encoderDotsPerInch = 600;
}

}  // namespace wired_job
