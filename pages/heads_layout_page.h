#pragma once
// How the heads are arranged and wired: colours, heads and rows, the nozzle activation, and in three folding
// sections each head's connection port, X position offset and voltage offset; marks and offers the heads'
// reinitialisation after a change of the wiring.
#include <array>

#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_HeadsLayout2 : public QVFpage {
public:
    // The folding sections, top to bottom.
    enum Section { kPorts = 0, kOffsets = 1, kVoltages = 2 };
    using OpenFlags = std::array<bool, 3>;

    UI_PAGE_HeadsLayout2() : QVFpage("HeadsLayout2") {}

    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;
    bool OnUnhandledCommand(int id, bool down) override;

    // What fits with that many rows per colour: below 5 all open; with 5 or 6 not all three; with 7 or 8 at
    // most one.
    static void FitSections(OpenFlags& open, int rows);
    // A touch on a section's tree or title: that section toggles and the others close as the rows demand.
    static void ToggleSection(OpenFlags& open, int section, int rows);

    const OpenFlags& Open() const { return open_; }

private:
    OpenFlags open_{};  // all closed at start, kept while the program runs
};
