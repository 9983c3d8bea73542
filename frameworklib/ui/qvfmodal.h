#pragma once
// What the panel's modal windows (keyboard, message boxes, popups, floating pages) share: a child window of
// the panel over the whole logical screen, and a loop of its own on the thread that opened it, which ends
// at the window's answer or when the panel closes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "frameworklib/ui/qvfwnd.h"

class QVFpanel;

class QVFmodal : public QVFwnd {
public:
    ~QVFmodal() override;

    // Whether the panel is closing (or absent): modal windows end and new ones do not open.
    static bool PanelClosing();
    // Ends every running modal loop with its closed result.
    static void EndAll();

    // The answer: ends the loop with result; callable from any thread.
    void EndModal(int result);
    // Runs the window's messages until EndModal, the window's end or the panel's closing (closedResult then).
    int RunModal(int closedResult);
    // Set while the loop runs; tests wait for it before touching the window.
    std::atomic<bool> running{false};

    QVFpanel* Panel() const { return panel_; }

    // A text of the UI in the operator's language.
    static std::wstring Translate(const char* text);
    // Copies text into a buffer of count characters; what does not fit is cut and logged, named by what.
    static void CopyCut(wchar_t* out, std::size_t count, const std::wstring& text, const char* what);

protected:
    QVFmodal();
    // The shared shape: a hidden child of the panel covering the logical screen, placed on top; the press
    // that opened it is released. False without a panel window.
    bool CreateOverPanel();
    // Shows the finished picture: on top, ready, flushed (and redrawn for a remote viewer).
    void ShowReady();
    // A widget of the window at a rectangle of pixels (anywhere, also off the screen).
    QVFwidget* AddPixelWidget(int x, int y, int w, int h, const char* text, const char* image, int id,
                              std::uint32_t flags, bool visible);

    QVFpanel* panel_ = nullptr;
    // What the log calls the window when the panel's closing ends it.
    const char* kindName_ = "Modal window";

private:
    std::atomic<bool> ended_{false};
    std::atomic<bool> closedByPanel_{false};
    std::atomic<int> result_{0};
};
