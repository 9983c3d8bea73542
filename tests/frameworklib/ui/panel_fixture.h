#pragma once
// A panel over the headless screen in a temporary working folder with a manual clock, and pages that
// record what reaches them.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfpanel.h"
#include "platform/winsys/screen.h"
#include "test_util.h"

namespace uitest {

// Calls from the UI thread and the command thread, in order.
class CallRecord {
public:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class TestPanel : public QVFpanel {
public:
    CallRecord calls;
    bool consumeChars = false;
    // Runs inside OnCommand (on whichever thread calls it).
    std::function<void(int id, bool async)> onCommand;

    bool OnCommand(int id, int param, bool async) override {
        calls.Add("panel " + std::to_string(id) + " " + std::to_string(param) + (async ? " async" : ""));
        if (onCommand) onCommand(id, async);
        return true;
    }
    void RefreshParmText(std::int32_t id) override {
        calls.Add("refresh " + std::to_string(id));
        QVFpanel::RefreshParmText(id);
    }
    bool OnCharHook(UINT key, UINT, UINT) override {
        calls.Add("char " + std::to_string(key));
        return consumeChars;
    }
};

// A page whose declaration is given by the test; commands it handles are those in handles.
class TestPage : public QVFpage {
public:
    TestPage(const char* name, CallRecord& calls) : QVFpage(name), calls_(calls) {}
    std::function<void(TestPage& self, QVFpage* target)> declare;
    std::vector<int> handles;

    void DeclareControls(QVFpage* target) override {
        ClearControls();
        if (declare) declare(*this, target);
    }
    bool OnCommand(int id, bool down) override {
        calls_.Add(std::string(Name()) + " " + std::to_string(id) + (down ? " down" : ""));
        return std::find(handles.begin(), handles.end(), id) != handles.end();
    }
    void OnShow() override { calls_.Add(std::string("show ") + Name()); }
    void OnLeave() override { calls_.Add(std::string("leave ") + Name()); }

private:
    CallRecord& calls_;
};

// A manual clock that counts its readings, so a test knows a waiting thread has taken its start time.
class CountingClock : public winsys::ManualClock {
public:
    using ManualClock::ManualClock;
    std::int64_t NowMicros() const override {
        ++reads;
        return ManualClock::NowMicros();
    }
    mutable std::atomic<long> reads{0};
};

// The working folder, the clock and the screen of one test; declared before the panel so it outlives it.
struct PanelEnvironment {
    qvtest::TempDir dir;
    std::filesystem::path previous = std::filesystem::current_path();
    CountingClock clock{100000};
    PanelEnvironment() {
        std::filesystem::current_path(dir.path());
        winsys::SetClock(&clock);
    }
    ~PanelEnvironment() {
        PumpMessages();
        winsys::SetClock(nullptr);
        std::filesystem::current_path(previous);
    }
};

// A panel window of 800 by 600 on an 8 by 10 grid, without log files.
inline bool OpenTestPanel(TestPanel& panel, bool fullScreen = false) {
    panel.commandLine = "ORUfw64 -no_logs";
    panel.SetLogicalSize(800, 600, 8, 10);
    return panel.OpenWindow("panel", fullScreen);
}

}  // namespace uitest
