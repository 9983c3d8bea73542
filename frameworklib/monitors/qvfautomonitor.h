#pragma once
// The automation monitor: loop timing, the PID controllers, SDO and PDO traffic in total and per bus node,
// and per gateway its loop time, line loads and function blocks. A press on a row opens that PID's, node's
// or block's own monitor, or resets a maximum.
#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/ui/monitors/hudwnd.h"
#include "frameworklib/ui/monitors/monitor_document.h"

namespace hudview {
class Look;
}

class QVFautoMonitor : public HUDwnd {
public:
    static constexpr int kMaxRowTags = 64;
    static constexpr int kRowsPerColumn = 37;
    static constexpr int kColumnWidth = 250;
    static constexpr std::int16_t kNoTag = -1;
    enum TagKind { kTagReset = 0, kTagPid = 1, kTagDevice = 2, kTagBlock = 3 };
    static constexpr int kLoopRows = 6;
    static constexpr const char* kTitle = "QVFauto Monitor";

    struct Row {
        enum Kind { Empty, Header, Loop, Pid, TotalSdo, TotalPdo, Node, GatewayLoop, GatewayCan0, GatewayCan1, Block };
        Kind kind = Empty;
        int item = 0;  // loop row, PID index, device index or gateway number
        int sub = 0;   // block index within its gateway
        std::string label;
    };

    QVFautoMonitor();
    ~QVFautoMonitor() override;

    void Toggle();
    void DrawStatic(CDC* dc) override;
    void DrawValues(CDC* dc) override;
    void OnClick(WPARAM keyFlags, POINT point) override;

    // The web twin: the table with empty value cells, and its values while the loop runs.
    static void WriteHtml(MonitorDocument& response);
    static void WriteJson(MonitorDocument& response);

    // The rows as they are laid out at opening (none while the machine is being rebuilt).
    static std::vector<Row> LayoutRows();
    static std::int16_t MakeTag(TagKind kind, int item) {
        return static_cast<std::int16_t>((static_cast<int>(kind) << 14) | (item & 0x3FFF));
    }

    std::vector<Row> rows;
    std::int16_t rowTags[kMaxRowTags] = {};
    std::int32_t columns = 0;
    std::int32_t rowsPerColumn = 0;
    std::int32_t pidCount = 0;

private:
    static std::vector<Row> layoutRows(const hudview::Look& look);
    static void writeHtml(const hudview::Look& look, MonitorDocument& response);
    static void writeJson(const hudview::Look& look, MonitorDocument& response);
    void rowBand(int row, int& x0, int& y) const;
    std::string valueText(const hudview::Look& look, const Row& row) const;
    void openRow(const hudview::Look& look, int row);
};
