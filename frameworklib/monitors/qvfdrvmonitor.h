#pragma once
// The device monitor of one bus node: its PDO images bit by bit after the driver's PDO description,
// changed values lit up and fading, and forcing: Ctrl-press takes a field into the node's force masks, a
// plain press toggles a forced bit or edits a forced number.
#include <cstdint>
#include <memory>
#include <string>

#include "frameworklib/ui/monitors/hudwnd.h"
#include "platform/winsys/cedit.h"

class QVFdrv;
class QVFdrvMonitor;

// The digits-only box over a forced value; Enter writes it, Esc drops it.
class QVFdrvMonitorEditBox : public CEdit {
public:
    QVFdrvMonitorEditBox(QVFdrvMonitor* monitor, int row, int column) : row(row), column(column), monitor(monitor) {}
    int row;
    int column;
    QVFdrvMonitor* monitor;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
};

class QVFdrvMonitor : public HUDwnd {
public:
    static constexpr int kMaxRows = 64;
    static constexpr int kMaxColumns = 16;
    static constexpr int kColumnWidth = 160;
    static constexpr int kPdos = 16;  // 8 receive, then 8 transmit
    static constexpr UINT kEditBoxId = 10001;
    static constexpr UINT kRefreshMs = 100;
    static constexpr std::uint8_t kRestingBrightness = 200;
    static constexpr std::uint8_t kChangedBrightness = 255;

    struct Cell {
        enum Kind : std::uint8_t { None, Title, Header, Field };
        Kind kind = None;
        std::uint8_t offset = 0;
        std::uint8_t width = 0;
        bool isSigned = false;
        std::uint8_t pdo = 0;  // 0-7 receive PDO 1-8, 8-15 transmit PDO 1-8
        std::uint8_t forced = 0;
        std::string name;
    };

    QVFdrvMonitor();
    ~QVFdrvMonitor() override;

    // Opens the monitor of that driver, or closes it when open. A driver without PDO description does not open.
    void Toggle(int x, int y, QVFdrv* device);
    void Close() override;
    void DrawStatic(CDC* dc) override;
    void DrawValues(CDC* dc) override;
    void OnClick(WPARAM keyFlags, POINT point) override;
    void OnTitleButton(int index) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // The edit box's Enter: the decimal text into the forced field.
    void CommitEdit(int row, int column, const std::string& text);
    void DropEdit();

    QVFdrv* driver = nullptr;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    Cell cells[kMaxRows][kMaxColumns];
    std::uint64_t lastRaw[kPdos] = {};
    std::uint8_t pdoBrightness[kPdos] = {};
    std::uint8_t brightness[kMaxRows][kMaxColumns] = {};
    std::uint8_t dumping = 0;
    std::unique_ptr<QVFdrvMonitorEditBox> editBox;

private:
    bool buildCells();
    bool driverListed() const;
    bool pdoPresent(int pdo) const;
    // The word the PDO carries: the received data, or the output as sent (with its forced bits).
    std::uint64_t pdoWord(int pdo) const;
    void setForced(Cell& cell, bool on);
    void writeForcedBits(const Cell& cell, std::uint64_t value);
    void updateForcedFlag();
    void drawHeader(CDC* dc, int row, int column, std::uint64_t word);
    void drawField(CDC* dc, int row, int column, std::uint64_t word);
};
