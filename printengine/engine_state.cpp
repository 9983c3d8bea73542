#include "printengine/engine_state.h"

#include <memory>

#include "printengine/dump_levels.h"
#include "printengine/head_channels.h"
#include "printengine/head_data.h"
#include "printengine/head_init.h"
#include "printengine/head_job.h"
#include "printengine/heads_cleaning.h"
#include "printengine/job_abort.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_job_record.h"
#include "printengine/print_modes.h"
#include "printengine/qvhc_link.h"
#include "printengine/swathe_pipeline.h"
#include "printengine/test_draw.h"
#include "state/print_engine_state.h"

namespace printengine {

struct PrintEngineState {
    HeadsPart heads;
    LinkPart link;
    ChannelsPart channels;
    HeadJobPart headJob;
    ModesPart modes;
    JobPart job;
    JobErrorPart errors;
    IntakePart intake;
    ControlPart control;
    PipelinePart pipeline;
    RecordsPart records;
    TestDrawPart testDraw;
    CleaningPart cleaning;
    DumpPart dumps;
};

PrintEngineState& State() {
    // Made on first use, so the names that refer into it are bound whatever the order the files start in.
    static PrintEngineState state;
    return state;
}

HeadsPart& Heads() { return State().heads; }
LinkPart& Link() { return State().link; }
ChannelsPart& Channels() { return State().channels; }
HeadJobPart& HeadJob() { return State().headJob; }
ModesPart& Modes() { return State().modes; }
JobPart& CurrentJob() { return State().job; }
JobErrorPart& JobErrors() { return State().errors; }
IntakePart& Intake() { return State().intake; }
ControlPart& Control() { return State().control; }
PipelinePart& PipelineFigures() { return State().pipeline; }
RecordsPart& Records() { return State().records; }
TestDrawPart& TestDraw() { return State().testDraw; }
CleaningPart& Cleaning() { return State().cleaning; }
DumpPart& Dumps() { return State().dumps; }

void ResetState() {
    // Made anew in place: every member back to its first value, and every reference into it still valid.
    PrintEngineState& state = State();
    std::destroy_at(&state);
    std::construct_at(&state);
    ResetSharedState();
}

}  // namespace printengine
