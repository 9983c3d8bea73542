#pragma once
// "PMU_calibration_page": the keypad page of the entered pressure during the pressure unit's calibration on
// the ink supply page, with the warning that an instrument reading outside 60 to 80 means a leak.
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_PMU_calibration_page : public QVFpage {
public:
    UI_PAGE_PMU_calibration_page() : QVFpage("PMU_calibration_page") {}
    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
};
