#pragma once
// "HeadsDiagnostics": every head position with its status LED and line (board state, error and warning texts
// in turn, serial, encoder and temperature, or while a job runs the board's data speed and error count), the
// board and heads power, the heads restart and the connection speed test.
#include <cstdint>
#include <functional>
#include <string>

#include "frameworklib/ui/qvfpage.h"
#include "printengine/scaled_time.h"

class UI_PAGE_HeadsDiagnostics : public QVFpage {
public:
    static constexpr int kRows = 32;
    static constexpr int kHeaderLedId = 1483, kHeaderLineId = 1582, kFirstLedId = 1484, kFirstLineId = 1583;
    static constexpr int kReinitId = 1343, kBoardsPowerId = 1342, kHeadsPowerId = 1345, kSpeedTestId = 1344;
    static constexpr int kScrollId = 156;
    static constexpr int kErrorTexts = 64;
    // How long "Speed test" waits for its job to start, and for a running job to stop, before it gives up.
    static constexpr printengine::Designed kSpeedTestStartLimit{10000};
    static constexpr printengine::Designed kSpeedTestStopLimit{30000};

    UI_PAGE_HeadsDiagnostics() : QVFpage("HeadsDiagnostics") {}
    void DeclareControls(QVFpage* target) override;
    void DrawBackground(QVFwnd* window) override;
    void OnShow() override;
    void OnLeave() override;
    void Update(bool tick) override;
    bool OnCommand(int id, bool down) override;

    // The text of error word bit i (0 to 31) or warning word bit i - 32 (32 to 63); null outside.
    static const char* ErrorText(int index);
    // The board state's text while the heads initialise or otherwise; null for a code outside 0 to 6.
    static const char* StateText(int code, bool initialising);
    // The LED colour of a board: its state's colour (codes 1 and 2 flash while initialising), overridden by a
    // warning, then an error, then the head's compatibility code.
    static std::uint32_t LedColour(int state, bool initialising, int tickCount, std::uint32_t errorWord,
                                   std::uint32_t warningWord, int compatibility);
    // The index after current whose bit is set (bits 0-31 of the error word, 32-63 of the warning word);
    // current itself when no bit is set.
    static int NextTextIndex(int current, std::uint32_t errorWord, std::uint32_t warningWord);

    // Starts the heads connection test (tests replace it); false when it could not start.
    std::function<bool()> startSpeedTest;
    int TickCount() const { return ticks_; }

private:
    // Colour channels (more than the page's eight cut, logged when asked) and rows per colour of the layout;
    // their product is the list's length.
    int channels(bool log = false) const;
    int rowsPerColour() const;
    void showRow(int q, int index, bool tick);
    void speedTest();
    void headsPower();

    bool jobDeclared_ = false;
    int ticks_ = 0;
    int textIndex_[8][8] = {};
    int movedAt_[8][8] = {};
};
