#pragma once
// The on-screen layout editor: while its window is open a touch selects a widget instead of working it, and
// the rows of the window switch the editor's display options and change the selected widget's position,
// font, alignment and style flags as override rows of its page, which SAVE_LAYOUT writes to the skin's
// ".pld" files.
#include <cstdint>

#include "frameworklib/ui/monitors/hudwnd.h"
#include "frameworklib/ui/panel_hooks.h"

class QVFpage;
class QVFwidget;

class UIeditor : public HUDwnd, public PanelEditor {
public:
    static constexpr int kWidth = 190;
    static constexpr int kHeight = 389;
    static constexpr const char* kTitle = "UI Editor";
    static constexpr int kAbsolute = 4096;
    enum RowIndex {
        kRowPage = 0, kRowShowIds = 1, kRowShowBorders = 2, kRowShowAuthLevel = 3, kRowCheckTranslation = 4,
        kRowShowAllWidgets = 5, kRowWidget = 7, kRowPosX = 8, kRowPosY = 9, kRowSizeW = 10, kRowSizeH = 11,
        kRowFont = 12, kRowAlignment = 13, kRowFirstFlag = 14, kRowLastFlag = 21, kRowRemoveOverride = 23,
        kRowSaveLayout = 25, kRowCount = 26
    };

    UIeditor();
    ~UIeditor() override;

    bool overridden = false;
    std::int32_t shownId = 0;
    std::int32_t selectedId = 0;
    bool editing = false;
    bool showBorders = false;
    bool showIds = false;
    bool showAuthLevel = false;
    bool showAllWidgets = false;
    bool checkTranslation = false;

    void Toggle() override;
    void Close() override;
    // With null it draws on a DC of its own window.
    void DrawStatic(CDC* dc) override;
    void OnClick(WPARAM keyFlags, POINT point) override;
    void SelectWidget(int id);
    // An arrow key: moves the selection by a pixel, or with Shift held resizes it.
    void NudgeSelected(unsigned key);

    // The panel's view of the editor.
    bool Editing() const override { return editing; }
    QVFwidget* Selection() const override;
    void Select(QVFwidget* widget) override;
    void MarkOverridden(bool on) override { overridden = on; }
    void Repaint() override;
    void ArrowKey(unsigned virtualKey) override { NudgeSelected(virtualKey); }
    bool ShowsBorders() const override { return editing && showBorders; }
    bool ShowsAll() const override { return editing && showAllWidgets; }

    // The page whose control row made the widget; null when none.
    static QVFpage* OwningPage(const QVFwidget& widget);

private:
    void openEditor();
    void rebuildPage();
    void storeOverride(QVFwidget& widget, int x, int y, int w, int h, std::uint32_t flags);
};
