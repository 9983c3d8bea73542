#pragma once
// "AdvancedTests": the service test prints (alignment, slant, bidirectional, planar, encoder, grid, feeding,
// full density, bitmap), the test colours, width and length, the full-density options and the jog bar. The
// prints start through the print engine's test-print runner by their control id.
#include <cstdint>

#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_AdvancedTests : public QVFpage {
public:
    static constexpr int kTestColourId = 1304;
    static constexpr int kDualEncoderCheckId = 446;
    static constexpr int kPrintModeId = 1328;
    static constexpr int kBitmapId = 1339;
    // The buttons that need ready heads and closed covers.
    static constexpr int kTestButtons[] = {1322, 25, 443, 444, 449, 1323, 1324, 1325, 442, 1327, 445, 460, 1339,
                                           1336, 446};

    UI_PAGE_AdvancedTests() : QVFpage("AdvancedTests") {}
    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The enable rules of a test button and of "Full density" (1326) by heads state, covers and access level.
    static bool TestEnabled(int id, int headsState, bool coversClosed, int level);
};
