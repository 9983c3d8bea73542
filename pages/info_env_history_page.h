#pragma once
// "Info_EnvHistory": the ambient temperature and humidity of one day as two charts, day by day.
#include <cstdint>
#include <memory>

#include "frameworklib/ui/qvfpage.h"

struct EnvDayRow;
class CDC;

class UI_PAGE_Info_EnvHistory : public QVFpage {
public:
    static constexpr int kDateId = 1623;  // "ID_TEXT1"
    // The charts: 576 px wide (24 px an hour, 6 px a quarter hour), 200 px high, origin at the lower left.
    static constexpr int kChartX = 180;
    static constexpr int kTemperatureY = 280;
    static constexpr int kHumidityY = 520;
    static constexpr int kChartWidth = 576;
    static constexpr int kChartHeight = 200;

    UI_PAGE_Info_EnvHistory() : QVFpage("Info_EnvHistory") {}
    void DeclareControls(QVFpage* target) override;
    void DrawBackground(QVFwnd* window) override;
    void OnShow() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The day rows held (process-wide), and the one shown.
    static int DayCount();
    static int ShownDay();

private:
    enum class Chart { Temperature, Humidity };
    static void drawGrid(CDC& dc, Chart chart, int x0, int y0);
    static void drawCurve(QVFwnd* window, Chart chart, int x0, int y0, const EnvDayRow& day);
};
