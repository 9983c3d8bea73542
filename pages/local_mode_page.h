#pragma once
// The operator's home page under local control: the machine status line with its rotating warnings, the
// current media preset and its settings, print start and width, local/remote, power off or abort, the menu
// buttons and the jog bar; it embeds "StatusAndControls" and leaves for "RemoteModePage" in remote mode.
#include <atomic>
#include <cstdint>

#include "frameworklib/ui/qvfpage.h"
#include "pages/value_watch.h"

// The job data of the job being received: the amount the job announced and the amount received so far (the
// data port writes them).
extern std::atomic<std::int64_t> JobDataExpected;
extern std::atomic<std::int64_t> JobDataReceived;

// The home page's background, also that of the printing pages: the base background and, while the dryer
// program's panel is shown, the tab separator.
void DrawHomeBackground(QVFwnd* window);

class UI_PAGE_LocalModePage : public QVFpage {
public:
    static constexpr int kWarningBits = 31;

    UI_PAGE_LocalModePage() : QVFpage("LocalModePage") { jobWatch_.Reset(); }

    void DeclareControls(QVFpage* target) override;
    void DrawBackground(QVFwnd* window) override;
    void OnShow() override;
    void OnLeave() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The warning text of a status bit; null for a bit that has none.
    static const char* WarningText(int bit);
    int ShownWarning() const { return shown_; }

private:
    void warnings(bool tick);
    void beltBack();
    void headGapMove(int id, bool down);

    ValueWatch jobWatch_;
    int shown_ = -1;
    std::uint32_t lastStatus_ = 0;
};
