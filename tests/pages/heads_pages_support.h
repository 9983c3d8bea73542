#pragma once
// What the heads pages' tests share: the heads' state the pages read, set and put back, and short forms of
// the parameters and widgets they look at.
#include <string>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "pages/head_positions.h"
#include "pages/heads_voltages_page.h"
#include "pages/page_helpers.h"
#include "printengine/head_init.h"
#include "printengine/qvhc_link.h"
#include "state/print_engine_state.h"

namespace headstest {

using Lines = std::vector<std::string>;

inline void SetParm(const char* key, double value) { QVFparm::Find(key)->SetValue(value, false); }
inline void SetParmId(int id, double value) { QVFparm::GetById(id)->SetValue(value, false); }
inline double ParmId(int id) { return ParmValueById(id); }

// The layout the pages loop over: colours x heads channels (the print engine's count), rows per colour.
inline void Layout(int colours, int rows, int heads = 1) {
    SetParm("HeadsLayout.NumberOfColors", colours);
    SetParm("HeadsLayout.NumberOfHeads", heads);
    SetParm("HeadsLayout.HeadsPerColor", rows);
    ColumnCount = colours * heads;
}

// The heads' process-wide state, put back when a test ends.
struct HeadsStateGuard {
    HeadsStateGuard() { reset(); }
    ~HeadsStateGuard() { reset(); }
    static void reset() {
        ColumnCount = 0;
        HeadsState = 0;
        HeadsLayoutChanged = false;
        MachineStatusFlags = 0;
        HeadsVoltages_Scroll_Pos = 0;
    }
};

inline bool Enabled(pagetest::PageBench& bench, int id) {
    QVFwidget* w = bench.Widget(id);
    return w && w->enabled;
}
inline bool Listed(pagetest::PageBench& bench, int id) { return bench.Widget(id) != nullptr; }

// The listed ids of a family of 64 (or 256) from its base, in order.
inline std::vector<int> ListedIds(pagetest::PageBench& bench, int base, int count = kHeadFamilySize) {
    std::vector<int> ids;
    for (int k = 0; k < count; ++k)
        if (Listed(bench, base + k)) ids.push_back(base + k);
    return ids;
}

inline int Redraws(pagetest::PageBench& bench) {
    return static_cast<int>(bench.Trace().Lines("ShowPage(null)").size());
}

}  // namespace headstest
