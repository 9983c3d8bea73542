#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <string>

#include "platform/winsys/cwnd.h"
#include "platform/winsys/screen.h"

namespace {

// A window that answers WM_APP with its wParam plus one and notes the thread it ran on.
class EchoWindow : public CWnd {
public:
    std::thread::id ranOn;
    std::uint32_t lastTime = 0;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_APP) {
            ranOn = std::this_thread::get_id();
            lastTime = GetMessageTime();
            return static_cast<LRESULT>(wParam + 1);
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

TEST(Messages, OtherThreadsReachAWindowOnItsOwnerThread) {
    winsys::ManualClock clock(5000);
    winsys::SetClock(&clock);
    EchoWindow w;
    ASSERT_TRUE(w.CreateEx(0, "echo", WS_POPUP, 0, 0, 10, 10, nullptr));
    const auto ui = std::this_thread::get_id();

    // Sent from a worker: handled by the owner's loop, the result goes back to the sender.
    std::atomic<LRESULT> sent{0};
    std::thread sender([&] { sent = w.SendMessage(WM_APP, 41, 0); });
    // Posted from a worker: stamped with the clock when posted.
    std::thread poster([&] { w.PostMessage(WM_APP, 1, 0); });
    poster.join();
    clock.SetMillis(9000);
    // Ended from a worker: the modal loop returns its result.
    std::thread ender([&] {
        while (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        w.EndModalLoop(7);
    });
    EXPECT_EQ(w.RunModalLoop(), 7);
    sender.join();
    ender.join();
    EXPECT_EQ(sent.load(), 42);
    EXPECT_EQ(w.ranOn, ui);
    EXPECT_EQ(w.SendMessage(WM_APP, 1, 0), 2);
    winsys::SetClock(nullptr);
}

TEST(Messages, PostedMessagesCarryTheirPostingTime) {
    winsys::ManualClock clock(1000);
    winsys::SetClock(&clock);
    EchoWindow w;
    ASSERT_TRUE(w.CreateEx(0, "echo", WS_POPUP, 0, 0, 10, 10, nullptr));
    w.PostMessage(WM_APP, 0, 0);
    clock.SetMillis(1500);
    PumpMessages();
    EXPECT_EQ(w.lastTime, 1000u);
    // A destroyed window takes no more messages.
    HWND h = w.m_hWnd;
    w.DestroyWindow();
    EXPECT_FALSE(PostMessage(h, WM_APP, 0, 0));
    EXPECT_EQ(SendMessage(h, WM_APP, 0, 0), 0);
    winsys::SetClock(nullptr);
}

// A loop nested in a window's loop sees that loop being ended; a loop whose window another thread destroys
// ends even though no message comes for it.
TEST(Messages, ModalLoopsSeeTheirEndFromOtherThreads) {
    EchoWindow outer;
    ASSERT_TRUE(outer.CreateEx(0, "outer", WS_POPUP, 0, 0, 10, 10, nullptr));
    EXPECT_FALSE(IsModalLoopEnding(outer.m_hWnd));
    // Ended from another thread, as a stop signal does, until the loop returns.
    std::atomic<bool> returned{false};
    std::thread ender([&] {
        while (!returned) {
            outer.EndModalLoop(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_EQ(outer.RunModalLoop(), 5);
    returned = true;
    ender.join();
    EXPECT_TRUE(IsModalLoopEnding(outer.m_hWnd));
    EXPECT_TRUE(IsModalLoopEnding(nullptr));

    std::atomic<HWND> inner{nullptr};
    std::atomic<int> result{0};
    std::thread owner([&] {
        EchoWindow w;
        if (!w.CreateEx(0, "inner", WS_POPUP, 0, 0, 10, 10, nullptr)) return;
        inner = w.m_hWnd;
        result = w.RunModalLoop();
        w.m_hWnd = nullptr;  // gone already
    });
    while (!inner) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    DestroyWindow(inner.load());
    owner.join();
    EXPECT_EQ(result.load(), -1);
}

}  // namespace

namespace {

// A window that takes dropped files and keeps what DragQueryFile reports of them.
class DropWindow : public CWnd {
public:
    UINT count = 0;
    std::string first;
    UINT firstLength = 0;
    std::string cut;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_DROPFILES) {
            auto drop = reinterpret_cast<HDROP>(wParam);
            count = DragQueryFile(drop, 0xFFFFFFFFu, nullptr, 0);
            char buffer[300] = {};
            firstLength = DragQueryFile(drop, 0, buffer, sizeof buffer);
            first = buffer;
            char small[5] = {};
            DragQueryFile(drop, 1, small, sizeof small);
            cut = small;
            EXPECT_EQ(DragQueryFile(drop, 2, buffer, sizeof buffer), 0u);
            DragFinish(drop);
            return 0;
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

}  // namespace

TEST(Messages, DroppedFilesReachTheWindowThatAcceptsThem) {
    DropWindow refusing;
    ASSERT_TRUE(refusing.CreateEx(0, "plain", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr));
    EXPECT_FALSE(winsys::InjectDropFiles({"/tmp/a.yqbk"})) << "no window takes files";
    EXPECT_FALSE(winsys::InjectDropFiles({}));
    DropWindow accepting;
    ASSERT_TRUE(accepting.CreateEx(WS_EX_ACCEPTFILES, "drop", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr));
    ASSERT_TRUE(winsys::InjectDropFiles({"/media/usb/saved.yqbk", "/media/usb/second-file.yqx"}));
    PumpMessages();
    EXPECT_EQ(accepting.count, 2u);
    EXPECT_EQ(accepting.first, "/media/usb/saved.yqbk");
    EXPECT_EQ(accepting.firstLength, 21u);
    EXPECT_EQ(accepting.cut, "/med") << "a short buffer gets the name's start and a terminator";
    EXPECT_EQ(refusing.count, 0u);
    // Dropped on a window that does not look at them: freed by the default handling.
    refusing.DestroyWindow();
    accepting.DestroyWindow();
}
