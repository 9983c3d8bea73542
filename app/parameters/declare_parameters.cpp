#include "app/parameters/declare_parameters.h"

#include "app/parameters/heads_parameters.h"
#include "app/parameters/ink_parameters.h"
#include "app/parameters/model_presets.h"
#include "app/parameters/motion_parameters.h"
#include "app/parameters/options_parameters.h"
#include "app/parameters/parameter_table.h"
#include "app/parameters/settings_parameters.h"
#include "app/parameters/status_parameters.h"
#include "app/parameters/value_holder_parameters.h"

namespace {

constexpr int kColours = 8;
constexpr int kRows = 8;
constexpr int kSubValues = 4;

// The tables of one colour i, each declared in these loops with its colour and row numbers; the groups
// that have such families add their tables here.
struct ColourFamilies {
    std::span<const ParmRow> perColour;  // per colour
    std::span<const ParmRow> perHead;    // per colour and row
    std::span<const ParmRow> perHeadSub = {};  // per colour, row and sub-value
    std::span<const ParmRow> layout;     // per colour and row, after the head rows
    std::span<const ParmRow> inkSupply;  // per colour, last
};

void declareColourFamilies(const ColourFamilies& f) {
    for (int i = 0; i < kColours; ++i) {
        DeclareParmTable(f.perColour, i);
        for (int j = 0; j < kRows; ++j) {
            DeclareParmTable(f.perHead, i, j);
            for (int k = 0; k < kSubValues; ++k) DeclareParmTable(f.perHeadSub, i, j, k);
        }
        for (int j = 0; j < kRows; ++j) DeclareParmTable(f.layout, i, j);
        DeclareParmTable(f.inkSupply, i);
    }
}

}  // namespace

void DeclareApplicationParameters() {
    DeclareParmTable(SettingsRows());
    DeclareParmTable(HeadsSingleRows());
    DeclareParmTable(OptionsRows());
    DeclareParmTable(StatusRows());
    DeclareParmTable(InkSetRows());
    DeclareParmTable(DevicesRows());
    declareColourFamilies({.perColour = InkSetColourRows(),
                           .perHead = HeadsPerHeadRows(),
                           .layout = HeadsLayoutRows(),
                           .inkSupply = InkSupplyColourRows()});
    DeclareParmTable(HeadsParmsRows());
    DeclareParmTable(InkSupplyRows());
    DeclareParmTable(NVramRows());
    DeclareParmTable(StatusBarRows());
    DeclareParmTable(MotionCarriageBeltRows());
    DeclareParmTable(MotionWindingRows());
    DeclareParmTable(ValueHolderRows());
    declareColourFamilies({.perColour = ValueHolderColourRows(),
                           .perHead = ValueHolderHeadRows(),
                           .perHeadSub = ValueHolderHeadSubRows(),
                           .layout = {},
                           .inkSupply = {}});
    DeclareParmTable(SettingsLastRows());
    DeclareNVramMembers();
    // Member objects of units, owned here so that they outlive the units.
    DeclarePressureRollParm();
    DeclareCalibratedSpeeds();
    ApplyModelPresets(false);
}
