// The print job's motion set-up on the wired belt machine of model 12: the profile computed when the job starts
// reaches the carriage drive (its lamp position registers), a start overrun aborts the job before any move, and
// the start sequence runs its steps in order up to the start position; a step that fails throws its text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "log_capture.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "printengine/head_init.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "sim/devices/device_model.h"
#include "wired_fixture.h"
#include "wired_job.h"

namespace {

using namespace printengine;

using wired_job::kJobKeys;
using wired_job::SetJob;

// Index of the first logged text at or after from that contains the text; -1 when none.
int Find(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}

// The text the start sequence threw; "(none)" when it ran through.
std::string Thrown(PrintJobControl& control) {
    try {
        control.StartJobMotion();
    } catch (const JobMotionError& e) {
        return e.what();
    }
    return "(none)";
}

}  // namespace

TEST(JobMotionWired, Model12StartSequence) {
    if (wired_test::RanInPrivateNetwork()) return;
    wired_test::WiredBelt w({12, 1800, 2, 2, true, false}, "-minitessa",
                            {{"NVram.ExtUnwinderRollDirection", 1},
                             {"NVram.ExtWinderRollDirection", 1},
                             {"Motion.CarriageHeight.MaxPulsesLimit", 100000},
                             {"Status.Washer", 1}},
                            kJobKeys);
    PLOTTER& machine = w.machine;
    ASSERT_TRUE(w.Build()) << FieldBus::GetError().code << " " << ::testing::PrintToString(w.app.Errors());
    ASSERT_TRUE(w.StartUp()) << ::testing::PrintToString(w.app.Errors());
    const beltrig::Device* xDrive = w.rig.Find("Xaxis");
    ASSERT_NE(xDrive, nullptr);
    HeadRowGap = 432;
    machine_test::Parameters::Set("Motion.Carriage.PrintingPosition", 100);
    machine_test::Parameters::Set("Motion.CarriageLamps.Installed", 1);
    machine_test::Parameters::Set("Motion.CarriageLamps.Size", 50);
    machine_test::Parameters::Set("Motion.CarriageLamps.Offset", 10);
    machine_test::Parameters::Set("Motion.CarriageLamps.HeadsBoundingBox", 300);
    // The operator's pressure-roll choice: the roll is lowered for the job.
    QVFparm introduction("", 0, 1, 1, static_cast<double*>(nullptr), 7050, "%g");
    introduction.SetValue(1, false);
    machine.MediaFeed.PressureRollIntroduction = &introduction;

    {
        SCOPED_TRACE("a start overrun past the minimum aborts before any move");
        machine_test::Parameters::Set("Settings.Carriage.XOverRunMMstart", 1000);
        SetJob();
        JobState = kJobReceiving;
        CTRL_UpdateEncoders();
        const int x = machine.XImage.Position;
        qvtest::LogRingCapture log;
        EXPECT_FALSE(PrintJobControl::StartJob());
        EXPECT_EQ(JobState.load(), kJobAborting);
        const auto errors = w.app.Errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().rfind("260/", 0), 0u) << errors.back();
        EXPECT_EQ(Find(log.Texts(), "CMD_X_POSITION"), -1);
        CTRL_UpdateEncoders();
        EXPECT_EQ(machine.XImage.Position, x);
        machine_test::Parameters::Set("Settings.Carriage.XOverRunMMstart", 0);
        // The error ended the command waits until it is acknowledged.
        CTRL_ClearErrorEvent();
        w.app.ClearErrors();
    }

    SetJob();
    JobState = kJobPrinting;
    CTRL_EnterRemoteMode();
    ASSERT_TRUE(PrintJobControl::StartJob());
    // 100 counts per mm: the lamps' margin is at least their size and offset; the heads' margin constant is
    // 432 / 600 inch.
    const int xStart = Job.xStart, xEnd = Job.xEnd;
    const int margin = 10000 - 1828 - xStart;
    EXPECT_GE(margin, 6000);
    EXPECT_EQ(xEnd, 10000 + 30000 + 5080 + margin);
    // The start-up left the carriage drive without power (channel 28 off); the job's start powers it.
    CTRL_SetOutput(28, 0);
    qvtest::LogRingCapture log;
    PrintJobControl control;
    EXPECT_EQ(Thrown(control), "(none)") << ::testing::PrintToString(w.app.Errors());
    const std::vector<std::string> lines = log.Lines();
    const char* const order[] = {
        "Executing CMD_UW_SETOPMODE",      "PrintJobControl::OpenCapping 1", "Executing CMD_Z_POSITION",
        "Pressure roll: lowering requested", "Pressure roll: down",           "Executing CMD_WASHER",
        "PrintJobControl::OpenCapping -2", "Executing CMD_X_POSITION",
    };
    int at = 0;
    for (const char* step : order) {
        const int found = Find(lines, step, at);
        EXPECT_GE(found, 0) << step << " missing or out of order";
        if (found >= 0) at = found;
    }
    if (HasFailure())
        for (const auto& line : lines) std::printf("%s\n", line.c_str());
    CTRL_UpdateEncoders();
    EXPECT_NEAR(machine.XImage.Position, xStart, 50);
    EXPECT_EQ(Job.currentX, xStart);
    EXPECT_TRUE(machine.MediaFeed.PressureRollDown);
    EXPECT_EQ(UvLampsEnabled.load(), 1);
    EXPECT_EQ(machine.XImage.Power, 1);
    EXPECT_EQ(machine.XImage.PowerHold, 1);
    // The forward move to the start carried the lamp registers of the job to the drive.
    EXPECT_EQ(static_cast<std::int32_t>(xDrive->model->value(0x300B, 0x12).value_or(0)), xStart + 31000);
    EXPECT_EQ(static_cast<std::int32_t>(xDrive->model->value(0x300B, 0x13).value_or(0)), xEnd - 500);

    {
        SCOPED_TRACE("a move the drive refuses ends the sequence with its text");
        xDrive->model->stickBits(0x6041, 0, 0x0100, 0x0100);  // the drive reports a halt: moves are refused
        SetJob();
        ASSERT_TRUE(PrintJobControl::StartJob());
        PrintJobControl refused;
        const std::string thrown = Thrown(refused);
        xDrive->model->release(0x6041, 0);
        // Away from the capping, the sequence first takes the carriage there.
        EXPECT_EQ(thrown, "Fail to move X axis to capping position (1)");
        CTRL_ClearErrorEvent();
    }

    {
        SCOPED_TRACE("a step that fails ends the sequence with its text");
        // An error the operator has not acknowledged yet fails the first command the sequence waits for.
        QVFapp::Instance()->RaiseError(261, 0, 0, 0, nullptr);
        SetJob();
        ASSERT_TRUE(PrintJobControl::StartJob());
        CTRL_UpdateEncoders();
        const int x = machine.XImage.Position;
        PrintJobControl again;
        EXPECT_EQ(Thrown(again), "UnWinder fails to enter auto mode");
        EXPECT_NE(Job.currentX, Job.xStart);
        CTRL_UpdateEncoders();
        EXPECT_EQ(machine.XImage.Position, x);
        CTRL_ClearErrorEvent();
    }

    {
        SCOPED_TRACE("a move the unpowered carriage drive refuses fails its wait");
        // Channel 28 off, as after a move home: without its power request the drive drops power after its
        // delay and refuses every move (510), an error the machine does not raise; only the axis tells.
        CTRL_SetOutput(28, 0);
        ASSERT_TRUE(qvtest::eventually([&] { return (xDrive->model->value(0x6041, 0).value_or(0) & 0x40) != 0; }));
        CTRL_UpdateEncoders();
        const int x = machine.XImage.Position;
        qvtest::LogRingCapture refused;
        EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, x + 1000, 0, 100), 0);
        EXPECT_NE(Find(refused.Texts(), "Wait pending CMD_X_POSITION = ERROR (axis error 510)"), -1);
        EXPECT_EQ(Find(refused.Texts(), "Wait pending CMD_X_POSITION = DONE"), -1);
        CTRL_UpdateEncoders();
        EXPECT_NEAR(machine.XImage.Position, x, 50);
    }

    machine.MediaFeed.PressureRollIntroduction = nullptr;
    CTRL_EnterLocalMode(false);
    JobState = kJobNone;
    ClearJobHeader();
    HeadRowGap = 0;
    EXPECT_EQ(CTRL_Init(0), 1);
}
