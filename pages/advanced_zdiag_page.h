#pragma once
// "AdvancedZdiag": the service page of the two-motor carriage height (model 12): the status and position of
// the linked axis, of each motor and of each encoder, their home, align and zero commands, and each motor's
// jog arrows while the machine's service button is held. Back returns to "Diagnostics".
#include <array>
#include <cstdint>

#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_AdvancedZdiag : public QVFpage {
public:
    static constexpr int kRows = 5, kPlaces = 6;
    static constexpr int kBackId = 1477;

    // One button place: caption or image, the height unit's command name (null: an image button).
    struct ZdiagButton {
        const char* caption = nullptr;
        const char* command = nullptr;
        int id = 0;
        std::uint32_t style = 0;
    };
    static const ZdiagButton& Button(int row, int place);
    // The row and place an id names (id = 1719 + 10 row + 2 + place); false for any other id, or an empty place.
    static bool Locate(int id, int& row, int& place);

    UI_PAGE_AdvancedZdiag() : QVFpage("AdvancedZdiag") {}
    void DeclareControls(QVFpage* target) override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;
    bool OnUnhandledCommand(int id, bool down) override;

private:
    std::array<int, kRows> status_{};
};
