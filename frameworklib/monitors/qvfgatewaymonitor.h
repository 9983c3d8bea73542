#pragma once
// The gateway monitor: one column of statistics per VZB204 gateway; a press on a "Max PDO" row clears
// that maximum of the gateway in the column.
#include <cstdint>
#include <vector>

#include "frameworklib/ui/monitors/hudwnd.h"

class VZB204;

class QVFgatewayMonitor : public HUDwnd {
public:
    static constexpr int kColumnWidth = 200;
    static constexpr int kHeight = 263;
    static constexpr int kFirstRow = 34;
    static constexpr UINT kRefreshMs = 250;
    static constexpr int kLabelCount = 16;
    static constexpr int kMaxPdoSentRow = 4;
    static constexpr int kMaxPdoReceivedRow = 5;
    static constexpr const char* kTitle = "VZB204 Monitor";
    static const char* const kLabels[kLabelCount];

    QVFgatewayMonitor();
    ~QVFgatewayMonitor() override;

    void Toggle();
    void DrawStatic(CDC* dc) override;
    void DrawValues(CDC* dc) override;
    void OnClick(WPARAM keyFlags, POINT point) override;

    // The gateways shown, in the order of the gateway table, as their numbers; the column a gateway is drawn
    // in is also the one a press there means, gaps in the table or not.
    static std::vector<int> PresentGateways();
    // The counters of the non-empty labels, in label order.
    static std::vector<std::uint32_t> Counters(const VZB204& gateway);

    std::vector<int> gateways;
    std::int32_t columns = 0;
};
