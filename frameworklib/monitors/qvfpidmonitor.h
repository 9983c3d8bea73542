#pragma once
// The monitor of one PID controller: its set point, input, error, output, terms and gains as numbers, and
// as curves from the sample ring the controller fills in the automation loop while the monitor records.
#include <cstdint>
#include <string>

#include "frameworklib/ui/monitors/hudwnd.h"
#include "frameworklib/ui/monitors/monitor_document.h"
#include "frameworklib/ui/monitors/plot.h"

class QVFpid;
namespace hudview {
class Look;
}

class QVFpidMonitor : public HUDwnd {
public:
    static constexpr int kTraces = 8;
    static constexpr int kPlotWidth = 370;
    static constexpr int kPlotHeight = 182;
    static constexpr int kPlotX = 140;
    static constexpr int kPlotY = 20;
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 207;
    static constexpr UINT kRefreshMs = 100;
    static constexpr int kLabelRows = 13;
    enum Button { kLog, kRun, kZoom1, kZoom2, kZoom4, kZoom8, kBase10, kBase50, kBase100, kBase200, kBase500, kBase1000,
                  kButtonCount };

    QVFpidMonitor();
    ~QVFpidMonitor() override;

    // Opens the monitor of that PID, or closes it when open.
    void Toggle(int x, int y, QVFpid* pid);
    void Close() override;
    void DrawStatic(CDC* dc) override;
    void DrawValues(CDC* dc) override;
    void OnClick(WPARAM keyFlags, POINT point) override;
    void OnTitleButton(int index) override;

    // The web twin: the same table for every PID, and the values of the PID with that index (an empty pair
    // array for an index that names none) while the loop runs.
    static void WriteHtml(MonitorDocument& response, int pidIndex);
    static void WriteJson(MonitorDocument& response, int pidIndex);

    // The PID shown: its place in the PID table and its name, found again at every tick (a build frees it).
    std::int32_t pidIndex = -1;
    std::string pidName;
    std::int32_t zoom = 25;
    std::int32_t timeBaseMs = 100;
    bool recording = true;
    bool shown[kTraces] = {};

private:
    static void writeJson(const hudview::Look& look, MonitorDocument& response, int pidIndex);
    hudplot::Plot plot_;
};
