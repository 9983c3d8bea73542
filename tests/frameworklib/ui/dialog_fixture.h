#pragma once
// The panel runs on the test's thread, as on the UI thread; the modal windows open on a thread of their own,
// as page code opens them on the command thread. Touches are injected on the headless screen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/panel_dialogs.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/qvfmodal.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/skin_image.h"
#include "panel_fixture.h"
#include "platform/winsys/screen.h"
#include "saved_panel_hooks.h"

namespace uitest {

struct DialogFixture : ::testing::Test {
    static constexpr auto kPatience = std::chrono::seconds(20);

    PanelEnvironment env;
    qvtest::SavedPanelHooks savedHooks;
    bool bigScreen = false;
    TestPanel panel;

    void SetUp() override {
        ResetParmRegistry();
        InstallPanelDialogs();
        // The project's own skin, so that screenshots show the real pictures and texts.
        SetSkinFrameworkPath(QV_SOURCE_DIR "/frameworklib/data");
    }
    void TearDown() override {
        savedHooks.Restore();
        ResetParmRegistry();
        SetSkinFrameworkPath("");
    }
    ~DialogFixture() override {
        if (bigScreen) {
            winsys::ScreenOptions options;
            options.backend = winsys::Backend::Headless;
            winsys::StartScreen(options);
        }
    }

    // The panel window with a logical screen of that size (windowed, at the screen's origin).
    bool openPanel(int width = 800, int height = 600) {
        if (width > 1024 || height > 768) {
            winsys::ScreenOptions options;
            options.width = width;
            options.height = height;
            options.backend = winsys::Backend::Headless;
            winsys::StartScreen(options);
            bigScreen = true;
        }
        panel.commandLine = "ORUfw64 -no_logs";
        panel.SetLogicalSize(width, height, 8, 10);
        return panel.OpenWindow("panel", false);
    }

    // Runs f on a thread of its own.
    template <class F>
    auto onThread(F f) {
        return std::async(std::launch::async, std::move(f));
    }

    // Handles the panel's messages until done() holds; false after the patience runs out.
    bool until(const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            PumpMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The modal window on top once its loop runs; null after the patience runs out.
    template <class T>
    T* waitFor() {
        T* found = nullptr;
        until([&] {
            HWND top = QVFwnd::Host().TopWindowHandle();
            auto* window = top ? dynamic_cast<T*>(CWnd::FromHandle(top)) : nullptr;
            if (window && window->running) found = window;
            return found != nullptr;
        });
        return found;
    }

    template <class R>
    R result(std::future<R>& f) {
        until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return f.get();
    }

    // Runs the panel's loop while another thread ends it once stoppable() holds, as a stop signal does: again and
    // again until it returns, since an end that comes before the loop starts is not seen by it.
    int runPanelUntilStopped(std::function<bool()> stoppable = [] { return true; }) {
        std::atomic<bool> returned{false};
        auto stopper = onThread([&] {
            while (!returned) {
                if (stoppable()) EndModalLoop(panel.m_hWnd, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        int result = panel.RunLoop();
        returned = true;
        stopper.get();
        return result;
    }

    void touch(int x, int y) {
        winsys::InjectMouse(winsys::MouseAction::Down, x, y);
        winsys::InjectMouse(winsys::MouseAction::Up, x, y);
    }
    void touch(const QVFwidget* w) { touch(w->x + w->w / 2, w->y + w->h / 2); }
    void touch(QVFwnd* window, int id) { touch(window->FindWidget(static_cast<std::uint32_t>(id))); }
};

}  // namespace uitest
