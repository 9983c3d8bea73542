#pragma once
// The device monitor of one bus node: its PDO images bit by bit after the driver's PDO description,
// changed values lit up and fading, and forcing: Ctrl-press takes a field into the node's force masks, a
// plain press toggles a forced bit or edits a forced number.
#include <cstdint>
#include <memory>
#include <string>

#include "frameworklib/ui/monitors/hudwnd.h"
#include "platform/winsys/cedit.h"

class ACC_DEV;
class QVFdrv;
class QVFdrvMonitor;
namespace hudview {
class Look;
}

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

    // Opens the monitor of that driver of the device table, or closes it when open. A driver without PDO
    // description does not open.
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

    // The driver shown: its place in the device table and its name, found again at every tick and press (a
    // build frees it and may put another there).
    std::int32_t device = -1;
    std::string deviceName;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    Cell cells[kMaxRows][kMaxColumns];
    std::uint64_t lastRaw[kPdos] = {};
    std::uint8_t pdoBrightness[kPdos] = {};
    std::uint8_t brightness[kMaxRows][kMaxColumns] = {};
    std::uint8_t dumping = 0;
    std::unique_ptr<QVFdrvMonitorEditBox> editBox;

private:
    // The driver shown, while it is still listed.
    QVFdrv* listed(const hudview::Look& look) const;
    bool buildCells(QVFdrv& driver);
    // The fields forced on the node (by this monitor or before a reopening or a rebuild) show as forced.
    void readForced(const ACC_DEV& node);
    void drawValues(CDC* dc, QVFdrv& driver);
    void drawNotBuilt(CDC* dc);
    void click(QVFdrv& driver, WPARAM keyFlags, POINT point);
    static bool pdoPresent(const QVFdrv& driver, int pdo);
    // The word the PDO carries: the received data, or the output as sent (with its forced bits).
    static std::uint64_t pdoWord(const QVFdrv& driver, int pdo);
    void setForced(ACC_DEV& node, Cell& cell, bool on);
    static void writeForcedBits(ACC_DEV& node, const Cell& cell, std::uint64_t value);
    static void updateForcedFlag(ACC_DEV& node);
    void drawHeader(CDC* dc, int row, int column, std::uint64_t word);
    void drawField(CDC* dc, int row, int column, std::uint64_t word);
};
