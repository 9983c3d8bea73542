/*
 * Sets up the colour columns in two steps: SetColumnInks copies the ink data, then
 * RefreshColumnInksEnabled combines inUse with each column's switch.
 */
#include "app/head_records.h"

#include <cstdio>

#include "app/kvr_app.h"
#include "frameworklib/core/parm/qvfparm.h"

HeadList InstalledHeadList;
HeadVoltages HeadVoltageValues[8][8];
ColumnInk ColumnInks[8];

void SaveHeads() {
    if (KvrApp* app = KvrApp::Instance()) app->SaveHeads();
}

void SetColumnInks(const std::string (&names)[8], const int (&colours)[8], const bool (&inUse)[8]) {
    for (int c = 0; c < 8; ++c) {
        ColumnInk& ink = ColumnInks[c];
        std::snprintf(ink.inkName, sizeof ink.inkName, "%s", names[c].c_str());
        // An index outside 0..24, such as -1 or 25, becomes 0.
        ink.colourIndex = static_cast<std::uint8_t>(colours[c] >= 0 && colours[c] <= 24 ? colours[c] : 0);
        ink.inUse = inUse[c];
    }
    RefreshColumnInksEnabled();
}

void RefreshColumnInksEnabled() {
    for (int c = 0; c < 8; ++c) {
        QVFparm* off = ParmRegistry.Get(kDisableInkId + c);
        // An undeclared switch counts as not set; column 3 reads id 258.
        ColumnInks[c].enabled = ColumnInks[c].inUse && !(off && off != &ParmFallback && off->Value() != 0);
    }
}
