/*
 * Checks the head calls with no controller connected. While a call log is installed, calls are
 * noted in it as text with their arguments, in the order made, and the commands still return an
 * answer. The second test checks what the reset does to the shared state.
 */
#include <gtest/gtest.h>

#include "frameworklib/core/hooks/call_log.h"
#include "printengine/engine_state.h"
#include "printengine/head_calls.h"
#include "state/print_engine_state.h"

TEST(PrintEngineSeam, CallsAreRecordedAndAnsweredWithoutControllers) {
    qvf::CallLog log;
    printengine::SetCallLog(&log);
    HEAD_SetState(2);
    // No controller is present: the all-controller commands have nobody to fail.
    EXPECT_EQ(QVHC_HeadSpit(2, 0), 1);
    EXPECT_EQ(QVHC_HeadSpit(4, 0), 1);
    EXPECT_EQ(QVHC_GetHeadSpit(), 1);
    QVHC_Command48(0, 0);
    StartHeadsCleaning(0);
    // The log is a local variable, so it is taken out before it goes out of scope.
    printengine::SetCallLog(nullptr);
    HEAD_ApplyBoardValues(0);  // not recorded any more
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"HEAD_SetState(2)", "QVHC_HeadSpit(2, 0)", "QVHC_HeadSpit(4, 0)",
                                                     "QVHC_GetHeadSpit()", "QVHC_Command48(0, 0)",
                                                     "StartHeadsCleaning(0)"}));
}

TEST(PrintEngineSeam, StateStartsWithHeadsOffAndNoJob) {
    // Values other than the reset ones come first, so the checks below prove a change; the head
    // state returns to -1, not to 0.
    JobState = 5;
    HeadState = 3;
    HeadTemperatures[12] = 4500;
    EXPECT_EQ(&HeadsState, &HeadState);  // one storage
    printengine::ResetState();
    EXPECT_EQ(JobState, 0);
    EXPECT_EQ(HeadState, -1);
    EXPECT_EQ(HeadTemperatures[12], 0);
}
