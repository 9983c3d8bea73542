#pragma once
// "SpeedCalibration": the progress of the carriage speed calibration the mechanical parameters tree runs,
// one line per run ("..." once started, "done!" once its result is stored), and the way back to the tree
// once the run has returned.
#include <atomic>

#include "frameworklib/ui/qvfpage.h"

constexpr const char* kSpeedCalibrationPage = "SpeedCalibration";
constexpr int kCalibrationRuns = 6;
constexpr int kCalibrationDoneId = 950;

// Cleared by the tree before a run and set when the run has returned: a redraw of the page after that (covers,
// remote panel) keeps the way back shown.
extern std::atomic<bool> SpeedCalibrationReturned;

class UI_PAGE_SpeedCalibration : public QVFpage {
public:
    UI_PAGE_SpeedCalibration() : QVFpage(kSpeedCalibrationPage) {}
    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;
};
