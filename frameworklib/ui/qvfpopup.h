#pragma once
// A list of choices opened at the control that asked for it: in columns when they fit on the screen, else
// one column paged with a scroll column beside it. A touch on an item chooses it, a touch elsewhere
// cancels, a touch in the scroll column turns the page.
#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/ui/qvfmodal.h"

class QVFparm;
class QVFwidget;

class QVFpopup : public QVFmodal {
public:
    static constexpr int kCaptionSize = 100;
    static constexpr int kCaptionHeight = 25;
    static constexpr int kScrollWidth = 40;

    // items end at a null; the loop's result is the chosen item + 1, or 0.
    QVFpopup(QVFwidget* anchor, const char* caption, const char* const* items, QVFparm* parm, int rowHeight);
    ~QVFpopup() override;

    QVFparm* parm = nullptr;
    std::int32_t listLeft = 0, listTop = 0, listRight = 0, listBottom = 0;
    std::int32_t captionLeft = 0, captionTop = 0, captionRight = 0, captionBottom = 0;
    wchar_t caption[kCaptionSize] = {};
    std::vector<std::wstring> items;
    std::int32_t itemCount = 0;
    std::int32_t firstShown = 0;
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    std::int32_t rowHeight = 0;
    std::int32_t columnWidth = 0;
    std::int32_t paged = 0;
    std::int32_t pageCount = 0;

    bool OnCommand(int id, int param, bool async) override { return true; }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void layOut(QVFwidget* anchor);
    void drawList();
    void onTouch(int x, int y);
};
