/*
 * Supplies the page tests with what lies outside the bench: a time zone for the process, the
 * Python oracle, a widget's text cut from the dump, and answers to modal windows. Probe works
 * through Oracle, so a failed run is reported there with its output. The modal helpers poll the
 * top window through the bench's Until, so the call that opened the window has to be running on
 * another thread meanwhile.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "frameworklib/ui/qvfmsgbox.h"
#include "frameworklib/ui/qvfpopup.h"
#include "info_pages_test.h"
#include "platform/winsys/screen.h"
#include "test_util.h"

namespace infotest {

UtcZone::UtcZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) {
        had_ = true;
        // Kept as a copy, because the setenv below may invalidate the pointer that getenv
        // returned.
        saved_ = tz;
    }
    setenv("TZ", zone, 1);
    tzset();
}

UtcZone::~UtcZone() {
    if (had_)
        setenv("TZ", saved_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

std::string Oracle(const std::string& arguments) {
    // stderr is folded into the output so that a Python traceback appears in the failure message.
    const qvtest::CommandResult r =
        qvtest::run("/usr/bin/python3 " QV_SOURCE_DIR "/tests/pages/info_oracle.py " + arguments + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << arguments << "\n" << r.output;
    return r.output;
}

std::vector<std::string> Probe(const std::string& png, const std::vector<std::pair<int, int>>& points) {
    std::string arguments = "probe " + png;
    for (auto [x, y] : points) arguments += " " + std::to_string(x) + "," + std::to_string(y);
    std::istringstream lines(Oracle(arguments));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

std::string TextOf(const pagetest::PageBench& bench, int id) {
    const std::string line = bench.Dump(id);
    // The outermost quotes are taken, so an apostrophe inside the text survives. A line with no
    // quote, or just one, gives an empty string.
    const auto open = line.find('\''), close = line.rfind('\'');
    return open == std::string::npos || close <= open ? "" : line.substr(open + 1, close - open - 1);
}

bool Dark(const std::string& rgb) {
    // Text that does not parse leaves 255 in place and so counts as light.
    int r = 255, g = 255, b = 255;
    std::sscanf(rgb.c_str(), "%d,%d,%d", &r, &g, &b);
    return r < 90 && g < 90 && b < 90;
}

namespace {

// The running modal window of that class on top, waiting for it (the one before may still be closing).
template <class W>
W* topModal(pagetest::PageBench& bench) {
    W* window = nullptr;
    bench.Until([&] {
        HWND top = QVFwnd::Host().TopWindowHandle();
        window = top ? dynamic_cast<W*>(CWnd::FromHandle(top)) : nullptr;
        return window && window->running;
    });
    return window;
}

}  // namespace

bool ChoosePopupRow(pagetest::PageBench& bench, int row) {
    auto* popup = topModal<QVFpopup>(bench);
    if (!popup) return false;
    // Aims at the middle of the row: with a row height of 40, row 2 is touched 100 below the
    // list's top.
    const int x = popup->listLeft + 20, y = popup->listTop + row * popup->rowHeight + popup->rowHeight / 2;
    winsys::InjectMouse(winsys::MouseAction::Down, x, y);
    winsys::InjectMouse(winsys::MouseAction::Up, x, y);
    bench.Pump();
    return true;
}

namespace {

std::string textOf(const QVFmsgbox& box) {
    std::string text;
    for (const wchar_t* p = box.message; *p; ++p) text += static_cast<char>(*p < 128 ? *p : '?');
    return text;
}

}  // namespace

std::string BoxText(pagetest::PageBench& bench, const std::string& start) {
    // The box before may still be on top while it closes: wait for one that begins with the text.
    std::string seen;
    bench.Until([&] {
        HWND top = QVFwnd::Host().TopWindowHandle();
        auto* box = top ? dynamic_cast<QVFmsgbox*>(CWnd::FromHandle(top)) : nullptr;
        if (!box || !box->running) return false;
        seen = textOf(*box);
        return seen.rfind(start, 0) == 0;
    });
    return seen;
}

bool Answer(pagetest::PageBench& bench, const std::string& start, int button) {
    // BoxText also returns when its wait runs out, with whatever it saw last, so the start is
    // compared again before a button is pressed.
    return BoxText(bench, start).rfind(start, 0) == 0 && bench.AnswerBox(button);
}

}  // namespace infotest
