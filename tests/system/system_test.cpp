// The whole machine from outside, as scripts/run starts it and as a user, a RIP and a web browser reach it: the
// Python peers in this folder do the work, each in a network of the test's own so that its ports on 127.0.0.1
// are scripts/run's alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "netns.h"
#include "test_util.h"

namespace {

// Runs a Python peer of this folder with the source, build and a fresh work folder; its output is the report.
qvtest::CommandResult runPeer(const std::string& script, const std::string& extra = "") {
    qvtest::TempDir work;
    return qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/" + script + " " QV_SOURCE_DIR " " QV_BINARY_DIR " " +
                       work.str() + extra + " 2>&1");
}

}  // namespace

// Model 12 started by scripts/run: initialised and put in remote mode from the remote panel, a small job from
// the RIP printed, seen on the panel and the web status, stored in the data files and received by the printhead
// controllers; a second RIP stalls mid-job and SIGTERM ends it all within seconds, with exit code 0 and no
// process left.
TEST(Acceptance, Model12PrintsARipJobDrivenFromTheRemotePanel) {
    QVTEST_IN_PRIVATE_NETWORK();
    const qvtest::CommandResult r = runPeer("acceptance.py");
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// The same up to the job taken in by the data port, then SIGTERM while it prints: a shorter look at the panel,
// the web status and the stop. Disabled: the run above covers it; run it with --gtest_also_run_disabled_tests.
TEST(Acceptance, DISABLED_Model12TakesARipJobDrivenFromTheRemotePanel) {
    QVTEST_IN_PRIVATE_NETWORK();
    const qvtest::CommandResult r = runPeer("acceptance.py", " --received");
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

namespace {

struct ModelRow {
    int code;
    const char* option;
};

class ModelStart : public ::testing::TestWithParam<ModelRow> {};

}  // namespace

// Every model of the model table started by scripts/run on its simulated devices with a fresh data folder: ready,
// the start-up sequence done on its own (Z and X homed, the carriage parked and capped), the home page, every
// parameter declared once before it is read, and SIGTERM ends it all with exit code 0.
TEST_P(ModelStart, ComesUpParksAndEndsClean) {
    QVTEST_IN_PRIVATE_NETWORK();
    const qvtest::CommandResult r = runPeer("model_start.py", std::string(" ") + GetParam().option);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModelStart,
    ::testing::Values(ModelRow{0, "-yqk"}, ModelRow{1, "-vu6"}, ModelRow{2, "-zod2"}, ModelRow{3, "-derodu"},
                      ModelRow{4, "-vi5vuv"}, ModelRow{5, "-vu6evo"}, ModelRow{6, "-vi7"}, ModelRow{7, "-va4"},
                      ModelRow{8, "-re3"}, ModelRow{9, "-va4x"}, ModelRow{10, "-va4_16"}, ModelRow{11, "-va4evo17"},
                      ModelRow{12, "-minitessa"}, ModelRow{13, "-zod20"}, ModelRow{14, "-va3vaz"}),
    [](const auto& info) { return "Model" + std::to_string(info.param.code); });

namespace {

struct IdleRow {
    const char* name;
    const char* duty;  // idle_stop.py's duty
};

class IdleStop : public ::testing::TestWithParam<IdleRow> {};

}  // namespace

// Model 12 in local mode with one idle duty on, stopped by SIGTERM while it runs: an idle cleaning waiting in its
// wiping delay (longer than the stop's limit for the machine's threads), or an idle spitting going on the printhead
// controllers. scripts/run ends within the stop limit with exit code 0 and no process left, every data file whole,
// and the log shows the duty ended and no machine thread let go after its limit.
TEST_P(IdleStop, SigtermEndsTheDutyAndTheRunClean) {
    QVTEST_IN_PRIVATE_NETWORK();
    const qvtest::CommandResult r = runPeer("idle_stop.py", std::string(" ") + GetParam().duty);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Table, IdleStop,
                         ::testing::Values(IdleRow{"Cleaning", "cleaning"}, IdleRow{"Spitting", "spitting"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Model 8 stopped by SIGTERM while a cleaning asked for on the panel waits for its pressure restore (which the
// simulated pressure unit never completes): the stop ends the restore and the cleaning, which gives the machine back
// with the heads capped, and scripts/run ends within the stop limit with exit code 0 and no process left, every data
// file whole, no machine thread kept or let go after its limit.
TEST(CleaningStop, SigtermInAPanelCleaningsPressureRestoreEndsTheRunWithTheHeadsCapped) {
    QVTEST_IN_PRIVATE_NETWORK();
    const qvtest::CommandResult r = runPeer("cleaning_stop.py");
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

namespace {

struct FamilyRow {
    const char* name;
    const char* option;  // the model of the family that runs: scripts/run starts its family's simulated devices
};

// A model of each family.
const FamilyRow kFamilies[] = {{"BeltModel12", "-minitessa"}, {"RollsModel10", "-va4_16"}, {"Model8", "-re3"}};

std::string FamilyName(const ::testing::TestParamInfo<FamilyRow>& info) { return info.param.name; }

class JobStop : public ::testing::TestWithParam<FamilyRow> {};

}  // namespace

// SIGTERM while a RIP job prints, on model 12 and model 8 as scripts/run starts them: the job's end brings the
// machine to rest before the machine stops. scripts/run ends within the stop limit README.md states, with exit code 0
// and nothing left, every data file whole; the job is stored as aborted; the log shows the heads capped at rest or
// left uncapped with the reason, no machine thread let go; every simulated drive stands when the loop stops.
TEST_P(JobStop, SigtermWhileARipJobPrintsBringsTheMachineToRestFirst) {
    QVTEST_COST(150);
    QVTEST_IN_PRIVATE_NETWORK();
    const qvtest::CommandResult r = runPeer("job_stop.py", std::string(" ") + GetParam().option);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Table, JobStop,
                         ::testing::Values(FamilyRow{"Model12", "-minitessa"}, FamilyRow{"Model8", "-re3"}), FamilyName);

namespace {


class OperatorWork : public ::testing::TestWithParam<FamilyRow> {};

}  // namespace

// A model of each family as scripts/run starts it, worked by an operator from the remote panel and a RIP: colours 1
// and 3 selected on the cleaning page and a soft cleaning pressed, which ends without an error event, names the two
// colours in its event and purges them alone (the carriage board's valves as its simulator traces them); then a
// RIP job paused from the panel while it prints and resumed, the panel showing remote mode again at once (models 10,
// 11 and 14 measured their rolls' diameters at the job's start), printed to its end, stored as printed and received
// whole by the printhead-controller simulators. One start of the machine serves both.
TEST_P(OperatorWork, CleansTwoColoursAndPrintsAPausedJob) {
    QVTEST_COST(150);
    QVTEST_IN_PRIVATE_NETWORK();
    const qvtest::CommandResult r = runPeer("operator_work.py", std::string(" ") + GetParam().option);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Family, OperatorWork,
                         ::testing::ValuesIn(kFamilies), FamilyName);

class CarriageKeys : public ::testing::TestWithParam<FamilyRow> {};

// A model of each family as scripts/run starts it: after the start-up sequence the home page's left arrow takes the
// capped carriage to its printing position, and each X arrow of the home page and of the diagnostics page held 2 s
// jogs the carriage and its release stops it, judged by the simulated X drive's position read twice apart while
// held and after the release; no error is raised.
TEST_P(CarriageKeys, HeldArrowsMoveTheCarriageAndTheirReleaseStopsIt) {
    QVTEST_IN_PRIVATE_NETWORK();
    const qvtest::CommandResult r = runPeer("carriage_keys.py", std::string(" ") + GetParam().option);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Family, CarriageKeys,
                         ::testing::ValuesIn(kFamilies), FamilyName);

class DeviceFault : public ::testing::TestWithParam<FamilyRow> {};

// Models 10 and 8 as scripts/run starts them on a fresh data folder: the machine's device program stops answering
// during a panel cleaning's purge of colours 1 and 3 (selected as the installation leaves the inks). The cleaning
// ends within seconds of the fault; once the device answers again the panel takes the operator's "<Maintenance>",
// "Reconnect" and "Initialize", which bring the machine up (local mode) with no error, and a next cleaning of the
// two colours completes, its event naming them.
TEST_P(DeviceFault, ACleaningEndsAtTheFaultAndTheWayBackBringsTheMachineUp) {
    QVTEST_IN_PRIVATE_NETWORK();
    const qvtest::CommandResult r = runPeer("device_fault.py", std::string(" ") + GetParam().option);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Family, DeviceFault,
                         ::testing::Values(kFamilies[1], kFamilies[2]), FamilyName);

// Model 12 killed (SIGKILL) at random times while it starts, initialises and prints, and started again after each:
// every restart reaches "Machine ready", every data and parameter file reads whole, nothing is left running; at
// the end the appended files are torn as a power cut leaves them and the next start names each of them and stops
// on SIGTERM. The first kill lands while a job prints, the second while the controller starts or once it is ready.
// QV_KILL_CAMPAIGN=N runs N kills instead of the few a test run can afford, most of them while printing.
TEST(KillCampaign, Model12SurvivesKillsWhilePrinting) {
    QVTEST_IN_PRIVATE_NETWORK();
    const char* count = std::getenv("QV_KILL_CAMPAIGN");
    const std::string seed = std::to_string(std::time(nullptr));
    const qvtest::CommandResult r = runPeer("kill_campaign.py", count && *count ? std::string(" ") + count + " " + seed
                                                                                : " 2 " + seed + " starting=1,ready=1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
}
