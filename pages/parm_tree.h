#pragma once
// The row builders of the mechanical parameters tree: a one-level tree of parameter groups in a window of
// 20 half-grid rows, at most one group open. Each builder counts its row whether or not it falls inside the
// window; only rows inside it get controls.
#include <cstdint>

#include "pages/page_helpers.h"

class QVFpage;

// Access levels of a row's value fields.
constexpr std::uint32_t UI_LEVEL1 = UI_LEVEL(1);
constexpr std::uint32_t UI_LEVEL2 = UI_LEVEL(2);
constexpr std::uint32_t UI_LEVEL3 = UI_LEVEL(3);
constexpr std::uint32_t UI_LEVEL4 = UI_LEVEL(4);

// Value fields and action buttons of a row (plus the row's level, or the button's colour).
constexpr std::uint32_t kParmTreeValueStyle = UI_KIND_VALUE | UI_FONT_NONE | UI_RIGHT | UI_SMALL | UI_ALTERNATE_SKIN;
constexpr std::uint32_t kParmTreeButtonStyle =
    UI_KIND_BUTTON | UI_FONT_TINY | UI_LEFT | UI_HOLD_ON | UI_HOLD_OFF | UI_LEVEL3;

struct ParmTreeState {
    static constexpr int kWindowRows = 20;
    static constexpr int kIconBaseId = 1516;   // + group number
    static constexpr int kTitleBaseId = 1549;  // + group number
    static constexpr int kCaptionBaseId = 1623;  // + window row
    static constexpr int kUnitBaseId = 1655;     // + window row
    static constexpr int kMaxGroups = 32;

    int openGroup = 0;  // 1 for the first declared group; 0 none
    int groupCount = 0;
    int rowCount = 0;
    int windowStart = 0;
};
// The tree's state: the open group survives visits to the page; the counters restart at every declaration.
extern ParmTreeState ParmTree;

// Counts a group; declares its icon (openable), title and switch (switchId not 0) when its row is inside the
// window. True when the group is the open one and its header is inside the window.
bool ParmTree_AddGroup(QVFpage* page, bool openable, const char* title, int switchId, const char* switchCaption);
// A row of one or two fields; a first style of kind button makes the first field an action button.
void ParmTree_AddRow(QVFpage* page, const char* caption, int id1, const char* caption1, std::uint32_t style1, int id2,
                     const char* caption2, std::uint32_t style2, const char* unit);
void ParmTree_AddTripleRow(QVFpage* page, const char* caption, int id1, const char* caption1, int id2,
                           const char* caption2, int id3, const char* caption3, std::uint32_t style, const char* unit);
void ParmTree_AddSimpleRow(QVFpage* page, const char* caption, int id, std::uint32_t style, const char* unit);
