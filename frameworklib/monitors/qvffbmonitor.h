#pragma once
// The monitor of one gateway function block: its pins, its displayed terms and its parameters. While it is
// open the gateway reports the block's pins.
#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/ui/monitors/hudwnd.h"

class VZB_FB;
namespace hudview {
class Look;
}

class QVFfbMonitor : public HUDwnd {
public:
    static constexpr int kWidth = 180;
    static constexpr UINT kRefreshMs = 100;
    static constexpr std::uint16_t kMonitorSetting = 5;

    struct Row {
        enum Kind { Empty, Input, Output, Term, Parameter };
        Kind kind = Empty;
        int slot = 0, half = 0;  // pins
        int index = 0;           // terms and parameters
        bool isFloat = false;
        std::string name;
    };

    QVFfbMonitor();
    ~QVFfbMonitor() override;

    // Opens the monitor of that block, or closes it when open.
    void Toggle(int x, int y, VZB_FB* fb);
    void Close() override;
    void DrawStatic(CDC* dc) override;
    void DrawValues(CDC* dc) override;

    static std::vector<Row> LayoutRows(const VZB_FB& block);

    // The block shown: its gateway's number, its place among the gateway's blocks and its name, found again at
    // every tick (a build frees it).
    std::int32_t gateway = 0;
    std::int32_t blockIndex = -1;
    std::string blockName;
    std::vector<Row> rows;
    std::int32_t rowCount = 0;

private:
    // The block shown, while it is still on its gateway.
    VZB_FB* listed(const hudview::Look& look) const;
    void drawValues(CDC* dc, VZB_FB& block);
};
