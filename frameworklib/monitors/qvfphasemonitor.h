#pragma once
// The phase monitor: every phase variable of the machine with its current phase, in columns, each with a
// LOG switch that makes the automation code log the phase's changes.
#include <cstdint>

#include "frameworklib/ui/monitors/hudwnd.h"
#include "frameworklib/ui/monitors/monitor_document.h"

namespace hudview {
class Look;
}

class QVFphaseMonitor : public HUDwnd {
public:
    static constexpr int kColumnWidth = 250;
    static constexpr UINT kRefreshMs = 100;
    static constexpr const char* kTitle = "QVFphase Monitor";

    QVFphaseMonitor();
    ~QVFphaseMonitor() override;

    void Toggle();
    void DrawStatic(CDC* dc) override;
    void DrawValues(CDC* dc) override;
    void OnClick(WPARAM keyFlags, POINT point) override;

    // The web twin: the table with a LOG switch per phase, the current phase names, and the switch itself.
    static void WriteHtml(MonitorDocument& response);
    static void WriteJson(MonitorDocument& response);
    static void ToggleLog(int index);

    // Columns and rows for a number of phases on a screen of that height.
    struct Layout {
        int rowsPerColumn = 0, rows = 0, columns = 0, width = 0, height = 0;
    };
    static Layout ComputeLayout(int phases, int screenHeight);

    std::int32_t phaseCount = 0;
    std::int32_t maxRows = 0;
    std::int32_t rows = 0;
    std::int32_t columns = 0;

private:
    void layout(const hudview::Look& look);
};
