#pragma once
// A touch on a control of a modal window (the keyboard and its keypad page) whose loop runs on a thread of its
// own: the finger goes up only once the press has been handled (a momentary button reads its state then), and
// the trace lines of the prefix are collected when the expected number came, or after a quiet while.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/ui/qvfwnd.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/widget_flags.h"
#include "page_bench.h"
#include "platform/winsys/screen.h"

namespace pagetest {

inline void WaitTraceLines(PageBench& bench, const char* prefix, std::size_t count, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && bench.Trace().Lines(prefix).size() < std::max<std::size_t>(count, 1))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

inline std::vector<std::string> TouchInModal(PageBench& bench, QVFwnd* window, int id, std::size_t expected,
                                             const char* prefix = "CTRL_") {
    bench.Trace().Clear();
    QVFwidget* w = window ? window->FindWidget(static_cast<std::uint32_t>(id)) : nullptr;
    if (!w || w == QVFwnd::DummyWidget()) return {"no widget " + std::to_string(id)};
    const int x = w->x + w->w / 2, y = w->y + w->h / 2;
    winsys::InjectMouse(winsys::MouseAction::Down, x, y);
    // A press that sends nothing (an arrow towards a closed end) is given a short while.
    if (w->flags & UI_MOMENTARY) WaitTraceLines(bench, prefix, 1, expected > 1 ? 5000 : 300);
    winsys::InjectMouse(winsys::MouseAction::Up, x, y);
    bench.Pump();
    WaitTraceLines(bench, prefix, expected, expected ? 5000 : 300);
    return bench.Trace().Lines(prefix);
}

// The carriage's jog arrows on the position keypads (X and head gap): capped, the left arrow uncaps and moves to the
// print start before it jogs, and the right arrow does nothing; uncapped, both jog. Jog speed 50 at range 300.
struct CarriageArrowCase {
    bool capped;
    int id;
    std::vector<std::string> trace;
};

inline const std::vector<CarriageArrowCase>& CarriageArrowCases() {
    static const std::vector<CarriageArrowCase> cases = {
        {true, 1480,
         {"CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 0)", "CTRL_ExecuteCommand(CMD_X_POSITION|CMD_WAIT, 4000, 0, 150)",
          "CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 1, 1)", "CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 0, 0)"}},
        {true, 1481, {"CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 0, 0)"}},
        {false, 1480, {"CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 1, 1)", "CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 0, 0)"}},
        {false, 1481, {"CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 1, 0)", "CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 0, 0)"}},
    };
    return cases;
}

}  // namespace pagetest
