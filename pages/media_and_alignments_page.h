#pragma once
// The current media preset, shown and edited: preset choice, add and delete, head gap, width, tension, the
// bidirectional alignment per carriage speed with its test prints, anti-foam timing or the UV lamps, the
// feeding compensation and, above access level 3, loading and ejecting a test sheet.
#include <string>

#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_MediaAndAlignments : public QVFpage {
public:
    // A test sheet's travel in belt encoder counts.
    static constexpr int kTestSheetCounts = 580000;

    UI_PAGE_MediaAndAlignments() : QVFpage("MediaAndAlignments") {}

    void DeclareControls(QVFpage* target) override;
    void OnShow() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The preset the edited values belong to.
    const std::string& RememberedName() const { return remembered_; }

private:
    std::string remembered_;
};
