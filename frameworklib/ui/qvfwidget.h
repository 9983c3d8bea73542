#pragma once
// One control of the touch panel as its owner window sees it: rectangle, flags, state and the
// handlers the window calls for touches.
#include <cstdint>

class QVFwnd;

class QVFwidget {
public:
    virtual ~QVFwidget() = default;

    char name[64] = {};
    std::uint8_t listed = 0;
    std::uint8_t visible = 0;
    std::uint8_t pressed = 0;
    std::uint8_t blinkOff = 0;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    QVFwidget* child = nullptr;
    QVFwnd* owner = nullptr;
    std::int32_t enabled = 1;
    std::int32_t highlight = 0;
    std::int32_t on = 0;
    // Made by its owner window one by one (popups), not a slot of the panel; the window deletes it.
    bool ownedByWindow = false;

    // Touch handlers, called by the owner window on the UI thread.
    void OnMouseDown(std::uint32_t keyFlags, int px, int py);
    void OnMouseMove(std::uint32_t keyFlags, int px, int py);
    void OnMouseUp(std::uint32_t keyFlags, int px, int py);
    // The click: from the press and from the repeat and hold timers.
    void Activate();
    // Draws the widget into its owner's work buffer and flushes its rectangle.
    void Render();
};
