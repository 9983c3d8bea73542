#pragma once
// The first page of the panel, shown again at every restart of the machine controller: the start-up status
// line, the Initialize button once the controller is ready, the emergency, halt and safety-bus state, the
// safety controller's status lines and its version check; it leaves for "LocalModePage" when the machine is
// ready. In the simulator it offers the model choice and the loading of a parameter backup.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/ui/qvfpage.h"
#include "pages/flag_watch.h"
#include "pages/value_watch.h"

// One linked unit of the safety network as the safety logic reports it: bit 0 an emergency from that unit,
// bits 1 to 4 its causes, bit 6 a failure of the unit; a general text and a text per cause (null: none).
struct SafetyUnitRecord {
    std::atomic<std::uint8_t> flags{0};
    std::atomic<const char*> text{nullptr};
    std::atomic<const char*> causes[4] = {};
};
constexpr int kSafetyUnits = 6;
extern SafetyUnitRecord SafetyUnits[kSafetyUnits];

class UI_PAGE_StartupPage : public QVFpage {
public:
    static constexpr int kStatusLines = 24;
    static constexpr int kFirstStatusLineId = 1623;
    // Widgets 1623 to 1654 get yellow text when shown.
    static constexpr int kYellowWidgets = 32;
    static constexpr std::int64_t kRestartWaitMs = 2000;
    static constexpr int kVersionErrorCode = 206;

    UI_PAGE_StartupPage();
    ~UI_PAGE_StartupPage() override;

    void DeclareControls(QVFpage* target) override;
    void DrawBackground(QVFwnd* window) override;
    void OnShow() override;
    void OnLeave() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // Process-wide state the tests start again from: the version not read, no PMU updates counted.
    static void ResetProcessState();
    const std::vector<std::string>& StatusList() const { return statusList_; }

private:
    void statusLine();
    void safetyController();
    void restoreBackup();

    std::vector<std::string> statusList_;
    std::int32_t printerState_ = 0;
    ValueWatch stateWatch_;
    FlagWatch safetyFlags_, busFlags_, teachFlag_;
    // When the restart after a changed safety controller version is due (tick count, ms); 0 none.
    std::int64_t restartAt_ = 0;
    int headMapTicks_ = 0;
    // Declared while the machine was being rebuilt: the flags watch a machine never built until declared again.
    bool declaredUnbuilt_ = false;
};
