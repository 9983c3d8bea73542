#include <gtest/gtest.h>

#include "frameworklib/core/hooks/call_log.h"
#include "printengine/head_calls.h"
#include "printengine/print_engine_state.h"

TEST(PrintEngineSeam, CallsAreRecordedAndAnswered) {
    qvf::CallLog log;
    printengine::SetCallLog(&log);
    HEAD_SetState(2);
    EXPECT_TRUE(QVHC_HeadSpit(2, 0));
    printengine::headSpitAccepted = false;
    EXPECT_FALSE(QVHC_HeadSpit(4, 0));
    printengine::headSpitAccepted = true;
    QVHC_Command48(0, 0);
    StartHeadsCleaning(0);
    printengine::SetCallLog(nullptr);
    HEAD_ApplyBoardValues(0);  // not recorded any more
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"HEAD_SetState(2)", "QVHC_HeadSpit(2, 0)", "QVHC_HeadSpit(4, 0)",
                                                     "QVHC_Command48(0, 0)", "StartHeadsCleaning(0)"}));
}

TEST(PrintEngineSeam, StateStartsWithHeadsOffAndNoJob) {
    JobState = 5;
    HeadState = 3;
    HeadTemperatures[12] = 4500;
    printengine::ResetState();
    EXPECT_EQ(JobState, 0);
    EXPECT_EQ(HeadState, -1);
    EXPECT_EQ(HeadTemperatures[12], 0);
}
