#pragma once
// A box over the current page that hosts a named page at the point the operator touched; a touch outside
// the box closes it.
#include <cstdint>

#include "frameworklib/ui/qvfmodal.h"

class QVFpage;

class QVFfloatpage : public QVFmodal {
public:
    static constexpr int kTimerUpdate = 1;
    static constexpr int kUpdatePeriodMs = 500;
    static constexpr int kScreenMargin = 16;

    explicit QVFfloatpage(QVFpage* page);
    ~QVFfloatpage() override;

    QVFpage* page = nullptr;
    std::int16_t boxX = 0, boxY = 0, boxW = 0, boxH = 0;

    bool OnCommand(int id, int param, bool async) override;
    void OnTouchDown(int onBackground, int x, int y) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    QVFwnd* previousOwner_ = nullptr;
};
