#pragma once
// What the heads pages share: the numbering of a head's fields (colour i and row j give the id
// base + i + 8 j; the four sub-voltages base + s + 4 i + 32 j), the colour-channel and row counts the pages
// loop over, and the colours one head carries per machine model.
#include <optional>

constexpr int kHeadPortBase = 308;         // "HeadsLayout.Color%dRow%d.Port"
constexpr int kHeadOffsetBase = 372;       // "HeadsLayout.Color%dRow%d.Offset"
constexpr int kHeadForwardBase = 461;      // "HeadsAlignment.Color%dRow%d.ForwardAlignment"
constexpr int kHeadReverseBase = 525;      // "HeadsAlignment.Color%dRow%d.ReverseAlignment"
constexpr int kHeadVoltageBase = 594;      // voltage offset of a head
constexpr int kHeadSubVoltageBase = 658;   // four sub-voltages of a head
constexpr int kHeadFamilySize = 64;        // 8 colours x 8 rows
constexpr int kSubVoltageCount = 4;

struct HeadPosition {
    int colour = 0;
    int row = 0;
    int sub = 0;  // the sub-voltage index, 0 for the other families
    bool operator==(const HeadPosition&) const = default;
};

// The head of a field id of a family of 64 (base + i + 8 j); none outside the family.
std::optional<HeadPosition> HeadOfId(int base, int id);
// The head and sub-voltage of a sub-voltage id (658 + s + 4 i + 32 j); none outside 658..913.
std::optional<HeadPosition> HeadOfSubVoltageId(int id);
inline int HeadFieldId(int base, int colour, int row) { return base + colour + 8 * row; }
inline int SubVoltageId(int colour, int row, int sub) { return kHeadSubVoltageBase + sub + 4 * colour + 32 * row; }

// The colour channels a page shows: the print engine's colour-channel count, cut to the 8 of a family
// (logged with the page's name): a ninth channel's id would be another row's.
int PageChannelCount(const char* page);
// "HeadsLayout.HeadsPerColor" within 1..8.
int PageRowsPerColour();
// Colours that share one head: the model's head-row factor.
int ColoursPerHead(int model);
