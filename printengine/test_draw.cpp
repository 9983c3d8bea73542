#include "printengine/test_draw.h"

#include "printengine/head_calls.h"

std::atomic<bool> StatusPanelOpen{false};

// Until the test prints exist a start is only recorded.
void TestDraw_Start(std::int32_t id) { printengine::RecordCall("TestDraw_Start", {id}); }
