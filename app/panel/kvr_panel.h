#pragma once
// The controller's one main touch window: status icons and LEDs, the periodic status pane, the reaction to
// parameter edits, the command dispatcher of the ids no page takes, the error dialog, the production-event
// prompts, the jog bar pages insert, the ink-drop icons, the head map of the start page, the yes/no and
// picture boxes and dropped backup files.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/panel/panel_machine.h"
#include "frameworklib/ui/qvfpanel.h"

constexpr const char* kStartupPageName = "StartupPage";

class CBitmap;
class QVFpage;
class QVFrpanel;

// The pages' warning texts of the covers and of the pressure-roll cover, set when the panel is created.
extern std::atomic<const char*> CoversOpenText;
extern std::atomic<const char*> PressureRollCoverOpenText;
// Set while the ink supply page is shown (that page writes it); the error dialog reads it.
extern std::atomic<std::uint8_t> InkSupplyPageVisible;
// Set while the error box is open.
extern std::atomic<std::uint8_t> ErrorBoxShown;
// When remote mode was last asked for (seconds since 1970, 0: none): the start of the wait event 33 records.
extern std::atomic<std::int64_t> RemoteWaitStart;
// The control id the logs page was opened from (it goes back there).
extern std::atomic<std::int32_t> LogsPageOrigin;

class KvrPanel : public QVFpanel {
public:
    // Ink colour indexes 0 (none) to 24 and the three drop sizes: 0 small, 1 medium, 2 natural.
    static constexpr int kInkColourIndexes = 25;
    static constexpr int kDropSizes = 3;
    static constexpr int kInkIcons = 8;
    static constexpr int kInkIconBaseId = 111;
    static constexpr int kLedCount = 6;
    // The remote panel listens on 9200 + this number.
    static constexpr int kRemotePanelNumber = 1;
    // The head map's rectangle at the bottom right of the screen.
    static constexpr int kHeadMapX = 640, kHeadMapY = 450, kHeadMapW = 160, kHeadMapH = 150;
    static constexpr int kHeadLedImages = 6;
    // A dropped file's name is read up to this many characters.
    static constexpr std::size_t kDropNameMax = 260;

    KvrPanel();
    ~KvrPanel() override;
    static KvrPanel* Instance();

    // The model's boot picture; empty until the model is chosen.
    std::string bootImage;

    // ---- the panel's own operations ----
    // Once, when the window is created: icon specs, status bitmaps, warning texts, the start page, the remote
    // panel.
    void UpdateStatusIcons() override;
    // After a keyboard edit of a parameter: motion and ink parameters to the units, one status push.
    void OnParameterChanged() override;
    // Every refresh: halt edges, TUV restore, abort enable, job texts, home visibility, jog and feed buttons.
    void UpdateStatusPane(bool tick) override;
    // The command fallback (see app/panel/panel_commands.cpp).
    bool OnCommand(int id, int value, bool async) override;
    // A raised error: the error dialog with its recovery buttons (see app/panel/startup_error.cpp).
    std::int32_t OnStartupError(const ErrorRecord& error) override;

    // ---- what the pages call ----
    // A yes/no box; true when "<Yes>  " was pressed.
    bool AskYesNo(const char* text);
    // A picture box with the single button "Ok": text, the lines of a list, the image spec and its place.
    void ShowImageMessage(const char* text, const char* const* list, const char* imageSpec, int x, int y);
    // Whether the UI thread's queue holds a message (wait loops look without taking it).
    bool HasPendingMessage() const { return QVFpanel::HasPendingMessage(); }
    // The jog bar: rows appended to the page's table from the corner (x, y), column width w (grid units).
    static void AddJogButtons(QVFpage* page, double x, double y, double w, bool withFeed);
    // The status bitmaps (emergency, boot background, round LEDs) from the skin in use.
    void LoadStatusLeds();
    // The ink-drop controls 111 to 118.
    void UpdateInkIcons(bool tick);
    // The start page's head map (only while the machine starts or is halted).
    void DrawHeadStatusMap(bool showStates);
    // The first dropped file: a parameter backup is restored and the program restarts on it.
    void OnDropFiles(HDROP drop);

    // "Icon_InkDrop<tint><size>" of an ink colour index 1 to 24; empty for none or out of range.
    const std::string& InkDropSpec(int colourIndex, int size) const;
    // The round LEDs in their order (grey, green, red, yellow, blue, light grey), the emergency picture and the
    // boot background; null before the window exists or when the skin lacks one.
    CBitmap* Led(int index) const;
    CBitmap* EmergencyImage() const { return emergencyImage_; }
    // The LED image spec of a head status code (codes above 5 show as 4).
    static const char* HeadLedSpec(int statusCode);
    int HeadMapCalls() const { return headMapCalls_; }
    // What the last head map showed: each LED's place, status code and opacity.
    struct HeadMapLed {
        int x = 0, y = 0, code = 0, alpha = 0;
    };
    std::vector<HeadMapLed> headMap;

    // The remote panel's number (9200 + n); 0 starts none (tests without a network of their own).
    static std::atomic<int> RemotePanelNumber;

    // Records a production event (33 remote-mode time-out, 38 ink tank low, 39 ink tank empty; value: colour).
    // Records the production event of the code (33 remote-mode timeout, 36 power off, 37 media code, 38/39
    // ink low/end of the colour) when the event log is on; true unless the operator refused.
    bool RecordProductionEvent(std::int32_t code, std::int32_t colour);

    // Called off the UI thread (a command-thread handler, the machine's restart) the page change is posted to
    // the UI thread, so that a page is never rebuilt beside its Update.
    static constexpr UINT kShowPageMessage = WM_APP + 0x42;
    void ShowPage(const char* name) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // ---- state the status pane and the dispatcher keep ----
    // Toggled by command 92: the job's speed is not shown.
    std::atomic<bool> speedHidden{false};
    // Tick counter and call counters, for the tests' sake readable.
    std::int64_t TickCount() const { return tickCount_; }

private:
    void showPosted();
    void buildInkDropSpecs();
    // Closes a shown remote unit panel: flag cleared, control 30 "on" to the linked units.
    void closeRemoteUnitPanel();
    // Dispatcher parts (app/panel/panel_commands.cpp, panel_side.cpp).
    bool pageCommand(int id);
    bool modeCommand(int id, int value, bool async);
    void remoteCommand();
    void moveToHome(int id, bool async);
    bool jogCommand(int id, int value, bool async);
    // A held arrow jogs the carriage with its drive powered; its release stops the jog and gives the power back.
    void startCarriageJog(int direction);
    void stopCarriageJog();
    bool feedCommand(int id, int value, bool async);
    bool sidePanelCommand(int id, int value);
    // The side panel's units (app/panel/panel_side.cpp): choice lists at control id and unit switches.
    void percentChoice(int id, const char* key, int first, int step);
    void tensionChoice(int id);
    void pressureRollSwitch(int value);
    void pressureRollMode(int id);
    void pressureRollHeater(int id);
    void beltHeaterPower(int id);
    void extractionCompensation(int id);
    void waterFlowChoice(int id);
    void vacuumPowerChoice(int id);
    void dryerLinkLed(int id);
    bool cleaningCommand(int id, bool async);
    void addUser(int id);
    bool followUpCommand(int id);
    // The pressure-roll question of the feed keys; true when it was asked (the key does nothing more).
    bool askPressureRoll();
    bool pressed(int id);
    // A choice list at the control: the chosen row from 1, 0 when cancelled or answered past the rows.
    using ChoiceRows = std::vector<std::string>;
    int choose(int id, const ChoiceRows& rows);
    void adjustJogSpeed(int direction);
    // Error dialog parts (app/panel/startup_error.cpp).
    // One error; true when the program is being restarted for it (nothing more is shown).
    bool handleError(const ErrorRecord& error);
    // The box with the buttons of the flags; the chosen button's bit, 0 for none.
    int showErrorBox(const ErrorRecord& error);
    void recover(int bit);

    std::thread::id uiThread_ = std::this_thread::get_id();
    std::mutex postedMutex_;
    // Page names posted and not yet shown; none: rebuild the current page.
    std::deque<std::optional<std::string>> posted_;

    std::string inkDrops_[kInkColourIndexes][kDropSizes];
    CBitmap* leds_[kLedCount] = {};
    CBitmap* emergencyImage_ = nullptr;
    CBitmap* bootBackground_ = nullptr;
    QVFrpanel* ownedRemotePanel_ = nullptr;

    // Ink icons: last state and cleaning flag per colour (128: not shown yet), the blink counter.
    std::uint8_t inkState_[kInkIcons] = {};
    std::uint8_t inkCleaning_[kInkIcons] = {};
    bool inkMemory_ = false;
    std::int64_t inkCalls_ = 0;

    // Status pane: last halt input (-1 not read yet), last status code, last home update (ms), ticks.
    int lastHalt_ = -1;
    int lastPrinterState_ = -1;
    std::int64_t lastHomeUpdateMs_ = 0;
    bool homeUpdated_ = false;
    std::int64_t tickCount_ = 0;
    int headMapCalls_ = 0;

    // Dispatcher: the user dialog's re-entry flag.
    std::atomic<bool> addingUser_{false};
    // The carriage's jog under way from a held arrow (UI thread only).
    std::optional<panelcall::CarriageMotion> carriageJog_;

    // Error dialog: re-entry flag and the errors that came while the box was open.
    // Atomic and locked: a test shows the box on a thread of its own while the UI thread takes errors.
    std::atomic<bool> inError_{false};
    std::mutex queuedMutex_;
    std::deque<ErrorRecord> queuedErrors_;
};
