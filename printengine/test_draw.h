#pragma once
// Test prints started by their control id from the pages and the panel.
#include <atomic>
#include <cstdint>

// Starts the test print of the id; 0 ends the running one (shows the page again, back to local mode).
void TestDraw_Start(std::int32_t id);

// The open flag of the status-and-controls side panel: set by that page, cleared by the panel's command 30 and by
// the end of a test print.
extern std::atomic<bool> StatusPanelOpen;
