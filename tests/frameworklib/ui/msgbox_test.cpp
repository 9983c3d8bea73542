// Message boxes and the error dialog: buttons, placement, the text wrapping, and their end with the panel.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "frameworklib/core/app/error_registry.h"
#include "frameworklib/ui/qvfmsgbox.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/widget_flags.h"
#include "log_capture.h"

namespace {

using namespace uitest;
using Lines = std::vector<std::string>;

// Substring search over the captured log lines; it gives false for an empty capture, which the
// checks for an uncut text rely on.
bool anyContains(const Lines& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

struct MessageBoxes : DialogFixture {};

// Button i becomes the widget with id 10000 + i, and index 0 stands rightmost. The caption list
// ends at its null pointer, so the null must stay last.
TEST_F(MessageBoxes, ButtonsStandFromTheRightAndAnswerTheirIndex) {
    ASSERT_TRUE(openPanel());
    static const char* const buttons[] = {"<No>  ", "<Yes>  ", nullptr};
    for (int pressed : {0, 1}) {
        // MessageBox returns when a button is pressed, so it runs on another thread while this one
        // inspects the open box and touches it.
        auto answer = onThread([&] { return panel.MessageBox("Delete the job list?", buttons); });
        auto* box = waitFor<QVFmsgbox>();
        ASSERT_NE(box, nullptr);
        // The whole 800 by 600 panel with the panel's own cells: 99 by 59.
        EXPECT_EQ(box->boxW, 800);
        EXPECT_EQ(box->cellWidth, 99);
        const QVFwidget* no = box->FindWidget(10000);
        const QVFwidget* yes = box->FindWidget(10001);
        EXPECT_STREQ(no->rawText, "<No>  ");
        EXPECT_EQ(no->x, 577);
        // Each further button stands 173 pixels to the left: 148 for its width and 25 for the gap,
        // so index 1 starts at 404.
        EXPECT_EQ(yes->x, 577 - 173);
        // The buttons' top edge is two cell heights above the panel's bottom: 600 - 118 = 482.
        EXPECT_EQ(no->y, 600 - 2 * 59);
        EXPECT_EQ(no->w, 148);
        EXPECT_EQ(no->flags, 0x20518u);
        touch(box, 10000 + pressed);
        EXPECT_EQ(result(answer), pressed);
    }
}

// The flags are a bit mask, and the dialog answers with the bit of the pressed button instead of
// its index. With 0x12 the bits are 2 and 16: index 0 answers 2 and index 1 answers 16. In the
// third case "<Restart>" answers 128, so a caption alone does not identify the action. That mask
// has seven bits set but gives five buttons, so a set bit does not always add one.
TEST_F(MessageBoxes, TheErrorDialogShowsTheButtonsOfTheFlagsAndAnswersTheirValue) {
    ASSERT_TRUE(openPanel());
    struct Case {
        std::int32_t flags;
        Lines texts;  // rightmost first
        int pressed;
        int value;
    };
    const Case cases[] = {
        {0x12, {"<Restart>", "<Maintenance>"}, 0, 2},
        {0x12, {"<Restart>", "<Maintenance>"}, 1, 16},
        {0x3C5 | 0x40 | 0x400, {"<Retry>", "<Power off>", "<Restart>", "<Reset>", "<Reinit>"}, 2, 128},
        {0, {"<OK>"}, 0, 0},  // no action buttons: still a way out, with no action
    };
    for (const Case& c : cases) {
        ErrorRecord error;
        error.code = 401;
        error.message = "<FieldBus Init failure>|<Interface error>";
        error.shortCode = "#401,-24";
        error.flags = c.flags;
        auto answer = onThread([&] { return panel.ErrorDialog(error); });
        auto* box = waitFor<QVFmsgbox>();
        ASSERT_NE(box, nullptr) << c.flags;
        Lines texts;
        // Reads the captions while the box is still open, before the touch below ends it. Going by
        // index gives them from right to left, the order used in the table.
        for (int i = 0; i < box->buttonCount; ++i) texts.push_back(box->FindWidget(10000 + i)->rawText);
        EXPECT_EQ(texts, c.texts) << c.flags;
        // The bar in the message separates its two lines.
        EXPECT_EQ(box->lineCount, 2) << c.flags;
        touch(box, 10000 + c.pressed);
        EXPECT_EQ(result(answer), c.value) << c.flags;
    }
}

// A confirmation is centred on the pointer and then pushed back onto the screen. For 600,300 the
// corner is 600 - 400 = 200 and 300 - 240 = 60. For 1250,780 it would be 850,540, limited to 1280
// - 800 = 480 and 800 - 480 = 320; for 10,5 it would be negative and becomes 0. An error ignores
// the pointer and takes half the free space: 240,160.
TEST_F(MessageBoxes, OnAWideScreenAConfirmationOpensAtTheTouchAndAnErrorInTheMiddle) {
    ASSERT_TRUE(openPanel(1280, 800));
    static const char* const buttons[] = {"<OK>", nullptr};
    struct Case {
        int kind;
        int cursorX, cursorY;
        int boxX, boxY;
    };
    const Case cases[] = {
        {QVFmsgbox::kConfirm, 600, 300, 200, 60},
        {QVFmsgbox::kConfirm, 1250, 780, 480, 320},  // kept on the screen
        {QVFmsgbox::kConfirm, 10, 5, 0, 0},
        {QVFmsgbox::kError, 1250, 780, 240, 160},
    };
    for (const Case& c : cases) {
        // The pointer has to be in place before the box opens, because the position of a
        // confirmation is derived from it.
        winsys::InjectMouse(winsys::MouseAction::Move, c.cursorX, c.cursorY);
        auto answer = onThread([&] {
            return c.kind == QVFmsgbox::kError ? panel.ErrorBox("Failure", "#1", buttons)
                                               : panel.MessageBox("Sure?", buttons);
        });
        auto* box = waitFor<QVFmsgbox>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->boxX, c.boxX) << c.cursorX;
        EXPECT_EQ(box->boxY, c.boxY) << c.cursorX;
        EXPECT_EQ(box->boxW, 800);
        EXPECT_EQ(box->boxH, 480);
        // Buttons move with the box: 620 from its left edge plus a width of 120 leaves 60 pixels
        // to its right edge.
        EXPECT_EQ(box->FindWidget(10000)->x, c.boxX + 620) << c.cursorX;
        EXPECT_EQ(box->FindWidget(10000)->w, 120);
        touch(box, 10000);
        EXPECT_EQ(result(answer), 0);
    }
}

TEST_F(MessageBoxes, TextIsWrappedIntoAtMostSixLinesAndCutWithALogLine) {
    ASSERT_TRUE(openPanel());
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    // Wrapping measures the text with the font selected in this context, so the font must be
    // chosen before WrapText is called.
    dc.SelectObject(Skin().fonts[kFontBig]);
    const std::wstring longLine =
        L"The ink supply of colour three reports a pressure below its limit while the printer prints";
    struct Case {
        std::wstring text;
        std::vector<std::wstring> lines;
        bool cut;
    };
    const Case cases[] = {
        {L"One line", {L"One line"}, false},
        {L"First|Second\nThird", {L"First", L"Second", L"Third"}, false},
        {L"1|2|3|4|5|6|7|8|9", {L"1", L"2", L"3", L"4", L"5", L"6"}, true},
        {L"Averyveryveryveryveryveryveryveryveryveryveryveryverylongword end",
         {L"Averyveryveryveryveryveryveryveryveryveryveryveryverylongword", L"end"},
         false},
    };
    // The third case has nine parts for six lines, so "7|8|9" is reported as lost. In the fourth
    // the long word is not split: it keeps a line to itself and "end" moves to the next one.
    for (const Case& c : cases) {
        // A new capture for each case keeps the cut reported by the third from counting for the
        // fourth.
        qvtest::LogRingCapture log;
        // WrapText takes a writable text that ends in zero, so the string is copied and the
        // terminator added by hand.
        std::vector<wchar_t> buffer(c.text.begin(), c.text.end());
        buffer.push_back(0);
        wchar_t* lines[QVFmsgbox::kMaxLines] = {};
        int n = QVFmsgbox::WrapText(dc, buffer.data(), 430, lines);
        std::vector<std::wstring> got(lines, lines + n);
        EXPECT_EQ(got, c.lines);
        // Compared with c.cut in both directions: a text that fits must not log a cut either.
        EXPECT_EQ(anyContains(log.Texts(), "Message cut after 6 lines, lost: 7|8|9"), c.cut);
    }
    // A long text breaks at spaces into lines no wider than the area, all of it kept.
    std::vector<wchar_t> buffer(longLine.begin(), longLine.end());
    buffer.push_back(0);
    wchar_t* lines[QVFmsgbox::kMaxLines] = {};
    int n = QVFmsgbox::WrapText(dc, buffer.data(), 430, lines);
    EXPECT_GE(n, 2);
    std::wstring joined;
    for (int k = 0; k < n; ++k) {
        // The length -1 measures up to the terminating zero, so each line has to be ended properly
        // as well as be narrow enough.
        EXPECT_LE(dc.GetTextExtent(lines[k], -1).cx, 430) << k;
        joined += (k ? L" " : L"") + std::wstring(lines[k]);
    }
    // Joining with single spaces gives back the original only if each break replaced exactly one
    // space and no word was dropped.
    EXPECT_EQ(joined, longLine);
}

TEST_F(MessageBoxes, ATextLongerThanTheBoxHoldsIsCutWithALogLine) {
    ASSERT_TRUE(openPanel());
    static const char* const buttons[] = {"<OK>", nullptr};
    std::string text(300, 'a');
    qvtest::LogRingCapture log;
    auto answer = onThread([&] { return panel.MessageBox(text.c_str(), buttons); });
    auto* box = waitFor<QVFmsgbox>();
    ASSERT_NE(box, nullptr);
    // Of the 300 characters 255 are kept, and the log line below carries the other 45.
    EXPECT_EQ(std::wstring(box->message), std::wstring(255, L'a'));
    touch(box, 10000);
    EXPECT_EQ(result(answer), 0);
    EXPECT_TRUE(anyContains(log.Texts(), "Message cut to 255 characters, lost: " + std::string(45, 'a')));

    // Without any button the box could never be closed: it is not shown.
    static const char* const none[] = {nullptr};
    // Called directly on the test's thread, since it must return at once. The answer -1 cannot be
    // mistaken for a button, as indexes start at 0.
    EXPECT_EQ(panel.MessageBox("Stuck?", none), -1);
    EXPECT_TRUE(anyContains(log.Texts(), "Message box without buttons not shown: Stuck?"));
}

TEST_F(MessageBoxes, TheScreenShowsTheFrameTheTextAndTheButtons) {
    ASSERT_TRUE(openPanel());
    static const char* const buttons[] = {"Cancel", "Go", nullptr};
    auto answer = onThread([&] { return panel.MessageBox("Start the cleaning now?", buttons); });
    auto* box = waitFor<QVFmsgbox>();
    ASSERT_NE(box, nullptr);
    // The picture is taken while the box waits for its answer; the touch that closes it comes
    // after the checks.
    std::string shot = (env.dir.path() / "box.png").string();
    ASSERT_TRUE(winsys::Screenshot(shot));
    // The frame (760 by 360) centred in the top 8 cell rows: its green border, its light inside, dark text in
    // the message area and on the buttons.
    int fx = (800 - 760) / 2, fy = (8 * 59 - 360) / 2;
    auto probe =
        qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/probe_png.py " + shot + " " + std::to_string(fx + 1) + "," +
                    std::to_string(fy + 180) + " " + std::to_string(fx + 600) + "," + std::to_string(fy + 60) +
                    " 'dark " + std::to_string(fx + 300) + "," + std::to_string(fy + 165) + "," +
                    std::to_string(fx + 730) + "," + std::to_string(fy + 345) + "' 'dark 577,482,725,541'");
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    // The probe prints the image size first, then one result per argument in the order given. The
    // size line is read just to get past it.
    std::istringstream in(probe.output);
    std::string size, border, inside;
    int textDark = 0, buttonDark = 0;
    std::getline(in, size);
    std::getline(in, border);
    std::getline(in, inside);
    in >> textDark >> buttonDark;
    int r = 0, g = 0, b = 0;
    std::istringstream(border) >> r >> g >> b;
    // Tested with wide limits instead of exact values, so a slightly different shade of the skin's
    // green still passes.
    EXPECT_TRUE(g > 100 && r < 60 && b < 60) << border;
    std::istringstream(inside) >> r >> g >> b;
    EXPECT_TRUE(r > 200 && g > 200 && b > 200) << inside;
    EXPECT_GT(textDark, 100);
    EXPECT_GT(buttonDark, 20);
    touch(box, 10001);
    EXPECT_EQ(result(answer), 1);
}

// The information box draws the extra image a caller loaded for it where the caller says.
TEST_F(MessageBoxes, AnImageBoxShowsItsExtraImage) {
    ASSERT_TRUE(openPanel());
    CBitmap red;
    // 600 opaque red pixels, with alpha in the top byte. The probe prints the same colour as "255
    // 0 0 255", red first and alpha last.
    std::vector<std::uint32_t> pixels(30 * 20, 0xFFFF0000u);
    ASSERT_TRUE(red.CreateBitmap(30, 20, 1, 32, pixels.data()));
    // The box takes its image from this shared pointer, so it is set before the box opens, and the
    // bitmap has to outlive its use there.
    MessageBoxImage() = &red;
    static const char* const buttons[] = {"<OK>", nullptr};
    auto answer = onThread([&] { return panel.ImageBox("Load the roll like this", buttons, nullptr, 40, 500); });
    auto* box = waitFor<QVFmsgbox>();
    ASSERT_NE(box, nullptr);
    std::string shot = (env.dir.path() / "image.png").string();
    ASSERT_TRUE(winsys::Screenshot(shot));
    // The image covers x 40 to 69 and y 500 to 519. The first point lies inside it, the second
    // five pixels to the left of its edge.
    auto probe = qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/probe_png.py " + shot + " 55,510 35,510");
    // Cleared before the check of the exit code, which can leave the test and destroy the bitmap
    // while the pointer still refers to it.
    MessageBoxImage() = nullptr;
    touch(box, 10000);
    EXPECT_EQ(result(answer), 0);
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    std::istringstream in(probe.output);
    std::string size, inside, outside;
    std::getline(in, size);
    std::getline(in, inside);
    std::getline(in, outside);
    EXPECT_EQ(inside, "255 0 0 255");
    EXPECT_NE(outside, "255 0 0 255");
}

// The panel closing ends a box on the command thread (its page code goes on), and a box on the UI thread
// inside the panel's own loop (the error dialog of a raised error) when a stop signal ends that loop.
TEST_F(MessageBoxes, BoxesEndWhenThePanelCloses) {
    ASSERT_TRUE(openPanel());
    static const char* const buttons[] = {"<OK>", nullptr};
    qvtest::LogRingCapture log;
    // Carries the box's answer from the command thread to the test. A promise accepts one value,
    // so the handler must set it once; the condition on id and async limits it to the command
    // started below.
    std::promise<int> answered;
    panel.onCommand = [&](int id, bool async) {
        if (id == 42 && async) answered.set_value(panel.MessageBox("Waiting", buttons));
    };
    panel.StartAsync(42, false);
    // The box must be open before the panel is stopped, or the test would not reach the case of a
    // waiting box.
    ASSERT_NE(waitFor<QVFmsgbox>(), nullptr);
    EXPECT_EQ(runPanelUntilStopped(), 0);
    // get() blocks until the page code has gone on past MessageBox. That also keeps the locals
    // captured by reference alive for as long as the handler uses them.
    EXPECT_EQ(answered.get_future().get(), -1);
    EXPECT_TRUE(anyContains(log.Texts(), "Message box closed with the panel"));
    // A closed panel opens no more boxes.
    EXPECT_EQ(panel.MessageBox("Later", buttons), -1);
}

TEST_F(MessageBoxes, AStopSignalEndsTheErrorDialogInsideThePanelsLoop) {
    ASSERT_TRUE(openPanel());
    qvtest::LogRingCapture log;
    // Allocated on the heap because the message is handled after PostMessage has returned. The
    // pointer goes along with the message, so the test neither uses nor deletes the record
    // afterwards.
    auto* record = new ErrorRecord;
    record->code = 401;
    record->message = "<FieldBus Init failure>";
    panel.PostMessage(kPanelErrorMessage, kErrorMessageCode, reinterpret_cast<LPARAM>(record));
    // The stop comes while the error dialog is open inside the panel's loop.
    EXPECT_EQ(runPanelUntilStopped([] {
                  // Holds the stop back until the topmost window is a message box that is already
                  // running. The cast gives null for another kind of window, so the panel itself
                  // does not count as the box.
                  HWND top = QVFwnd::Host().TopWindowHandle();
                  auto* box = top ? dynamic_cast<QVFmsgbox*>(CWnd::FromHandle(top)) : nullptr;
                  return box && box->running;
              }),
              0);
    EXPECT_TRUE(anyContains(log.Texts(), "Message box closed with the panel"));
}

}  // namespace
