/*
 * Records up to kMaxTraces variables at a fixed period and plots them in a HUD window. A sampler
 * thread, alive while the window is open, stores each value as a percentage of its trace's span in
 * a ring shared with the drawing code. The trace list is guarded by mutex_, while the ring slots
 * are atomics published by advancing sampleCounter last. Drawing reads backwards from the newest
 * sample, either one pixel per sample or placed by time stamp. Title buttons and clicks change the
 * settings that both sides read.
 */
#include "frameworklib/ui/qvfgraph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frameworklib/core/control/performance_counter.h"

namespace {

// The graph constructed last; the destructor clears it only if it still points to the graph being
// destroyed, so a newer one stays registered.
std::atomic<QVFgraph*> g_graph{nullptr};

constexpr COLORREF kTraceColours[QVFgraph::kMaxTraces] = {
    RGB(255, 0, 0), RGB(0, 0, 255),   RGB(0, 255, 0),   RGB(255, 0, 255),
    RGB(255, 128, 0), RGB(1, 1, 1), RGB(255, 255, 0), RGB(0, 255, 255)};
constexpr COLORREF kSelection = RGB(200, 155, 32);
constexpr COLORREF kCursorLine = RGB(212, 128, 128);
constexpr COLORREF kSecondLine = RGB(128, 128, 128);
constexpr COLORREF kHalfSecondLine = RGB(110, 110, 110);
constexpr COLORREF kTenthLine = RGB(112, 112, 112);
constexpr COLORREF kLateShade = RGB(22, 22, 22);
// Percent of full scale that fills the plot height, for x1 to x8; 12 is 12.5 cut to an integer.
// DrawStatic lights its buttons by comparing with these same numbers, so change both together.
constexpr int kZooms[4] = {100, 50, 25, 12};
constexpr std::int32_t kPeriods[6] = {1, 2, 5, 10, 20, 100};
constexpr int kRunRow = QVFgraph::kMaxTraces;

std::int64_t nowMs() { return qvf::control::TicksToMs(qvf::control::PerformanceCounter()); }

}  // namespace

QVFgraph::QVFgraph() {
    titleAlignment = 0;
    alpha_ = 255;
    g_graph = this;
}

QVFgraph::~QVFgraph() {
    // The sampler thread uses the members, and destroying a std::thread that is still joinable
    // ends the program, so it is joined before the members go.
    Close();
    QVFgraph* self = this;
    g_graph.compare_exchange_strong(self, nullptr);
}

QVFgraph* QVFgraph::Instance() { return g_graph.load(); }

// A null name removes all traces, restarts the sample count and returns false. Otherwise false
// means the table is full or the name is taken; names are compared only as far as they are stored,
// so two that differ after kNameSize - 1 characters count as the same. The variable must outlive
// its trace, because only the pointer is kept.
bool QVFgraph::AddTrace(const char* name, const ImageVar<std::int32_t>* value, std::int32_t minimum,
                        std::int32_t maximum, std::uint8_t noSampling) {
    {
        std::lock_guard lock(mutex_);
        if (!name) {
            for (auto& t : traces_) t = Trace{};
            count_ = 0;
            sampleCounter = 0;
            return false;
        }
        if (count_ >= kMaxTraces) return false;
        for (int i = 0; i < count_; ++i)
            if (std::strncmp(traces_[i].name, name, kNameSize - 1) == 0) return false;
        Trace& t = traces_[count_++];
        std::strncpy(t.name, name, kNameSize - 1);
        t.name[kNameSize - 1] = 0;
        t.value = value;
        t.minimum = minimum;
        t.maximum = maximum;
        t.span = maximum - minimum;
        t.shown = 1;
        t.noSampling = noSampling;
    }
    // Called from any thread: the window is looked up, not assumed.
    if (HWND window = m_hWnd) InvalidateRect(window, nullptr, true);
    return true;
}

int QVFgraph::TraceCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

QVFgraph::Trace QVFgraph::GetTrace(int index) const {
    std::lock_guard lock(mutex_);
    return index >= 0 && index < count_ ? traces_[index] : Trace{};
}

// Returns percent of the span, not the raw value. Back 0 is the newest sample: with 5 samples
// taken, back 1 reads slot 3. A position not yet recorded, or already overwritten, gives 0.
int QVFgraph::SampleValue(int trace, int back) const {
    int count = sampleCounter.load();
    if (trace < 0 || trace >= kMaxTraces || back < 0 || back >= std::min(count, kRingSize)) return 0;
    return values_[trace][(count - 1 - back) % kRingSize].load(std::memory_order_relaxed);
}

std::uint8_t QVFgraph::SampleMark(int back) const {
    int count = sampleCounter.load();
    if (back < 0 || back >= std::min(count, kRingSize)) return 0;
    return marks_[(count - 1 - back) % kRingSize].load(std::memory_order_relaxed);
}

// ---- window and sampler ----

void QVFgraph::Open(int x, int y) {
    if (IsOpen()) return;
    // Each opening starts paused, unselected and at full scale; the period, the recorded samples
    // and the other toggles are not reset here.
    running = false;
    selected = -1;
    zoom = 100;
    lastPress = {-1, -1};
    if (!HUDwnd::Open(x, y, kWidth, kHeight, kTitle)) return;
    SetTimer(kRefreshTimer, kRedrawMs);
    plot_.Create(kPlotWidth, kPlotHeight);
    startSampler();
}

void QVFgraph::Close() {
    stopSampler();
    plot_.Destroy();
    HUDwnd::Close();
}

void QVFgraph::startSampler() {
    // Assigning to a std::thread that is still joinable would end the program, so an earlier
    // sampler is joined first.
    stopSampler();
    stop_ = false;
    // Clears a wake-up left from the last stop, which the old thread may have left without
    // consuming.
    wake_.Consume();
    samplerAlive_ = true;
    sampler_ = std::thread([this] { samplerThread(); });
}

void QVFgraph::stopSampler() {
    if (!sampler_.joinable()) return;
    stop_ = true;
    // The thread waits on its timer and this event together, so it wakes at once whatever the period.
    wake_.Set();
    sampler_.join();
}

void QVFgraph::samplerThread() {
    std::int32_t period = periodMs.load();
    // The timer takes microseconds, so 5 ms is passed as 5000.
    auto timer = std::make_unique<qv::timer::PeriodicTimer>(static_cast<std::uint32_t>(period) * 1000);
    while (!stop_.load()) {
        if (!timer->valid()) {
            HudLog("Graph: the sampling timer could not be made, sampling stopped");
            break;
        }
        qv::timer::WaitResult result = timer->Wait(&wake_);
        if (stop_.load()) break;
        // OnTitleButton wakes the thread after changing the period. The new timer is checked at
        // the top of the loop, and this wake takes no sample.
        if (periodMs.load() != period) {
            period = periodMs.load();
            timer = std::make_unique<qv::timer::PeriodicTimer>(static_cast<std::uint32_t>(period) * 1000);
            continue;
        }
        if (result == qv::timer::WaitResult::Timer) Sample();
        else if (result == qv::timer::WaitResult::Error) {
            HudLog("Graph: waiting for the sampling timer failed, sampling stopped");
            break;
        }
    }
    samplerAlive_ = false;
}

void QVFgraph::Sample() {
    // Pausing leaves the thread and its timer going and only skips the recording.
    if (!running.load()) return;
    const std::int64_t t = nowMs();
    const std::int32_t period = std::max(1, periodMs.load());
    std::lock_guard lock(mutex_);
    const int counter = sampleCounter.load();
    const int position = counter % kRingSize;
    for (int i = 0; i < count_; ++i) {
        const Trace& trace = traces_[i];
        // A skipped trace leaves its ring slot as it was.
        if (trace.noSampling || !trace.value) continue;
        // A trace without span has no scale: it stays on the zero line.
        int percent = trace.span ? static_cast<int>(static_cast<double>(*trace.value - trace.minimum) / trace.span * 100.0)
                                 : 0;
        values_[i][position].store(percent, std::memory_order_relaxed);
    }
    // One sample in every 1000 / period marks a second: every 500th at 2 ms, every 10th at 100 ms.
    // The mark counts samples, not clock time.
    std::uint8_t mark = counter % std::max(1, 1000 / period) == 0 ? kMarkSecond : 0;
    // A gap of more than two periods replaces the second mark, so at 10 ms a sample 21 ms after
    // the last is late. The first sample after a longer pause is marked too, because lastSampleMs_
    // stands still while paused.
    if (counter > 0 && t - lastSampleMs_ > 2 * static_cast<std::int64_t>(period)) mark = kMarkLate;
    times_[position].store(t, std::memory_order_relaxed);
    marks_[position].store(mark, std::memory_order_relaxed);
    lastSampleMs_ = t;
    // Advanced last, so that a reader who sees the new count also sees the slot's value, time and
    // mark.
    sampleCounter.store(counter + 1);
}

// ---- drawing ----

void QVFgraph::DrawStatic(CDC* dc) {
    std::vector<std::pair<const char*, bool>> buttons = {
        {"LOG", false},        {"RUN", running.load()}, {"x1", zoom == 100},      {"x2", zoom == 50},
        {"x4", zoom == 25},    {"x8", zoom == 12},      {"1ms", periodMs == 1},   {"2ms", periodMs == 2},
        {"5ms", periodMs == 5}, {"10ms", periodMs == 10}, {"20ms", periodMs == 20}, {"100ms", periodMs == 100},
        {"T/S", timeScaled.load()}, {"Grid", grid.load()}, {"Zx2", doubleScale.load()}};
    DrawTitleButtons(dc, buttons);
    dc->FillSolidRect(0, kPlotY, kPlotX, kHeight - kPlotY - 5, kGrey);
    dc->SelectObject(&buttonFont);
    for (int i = 0; i < kMaxTraces; ++i) {
        // Works on a copy, so the lock is not held while drawing; an index past the last trace
        // gives an empty name and is skipped.
        Trace t = GetTrace(i);
        if (!t.name[0]) continue;
        int y = hudplot::kLabelRowTop + kRowHeight * i;
        if (i == selected) dc->FillSolidRect(19, y, 70, 10, kSelection);
        dc->SetBkMode(TRANSPARENT);
        Text(dc, t.name, 20, y - 2, 115, y + 12, DT_LEFT);
        dc->FillSolidRect(5, y, hudplot::kTraceSquare, hudplot::kTraceSquare,
                          t.shown ? kTraceColours[i] : hudplot::kHiddenTrace);
    }
    dc->SelectObject(&mainFont);
    dc->SetBkMode(OPAQUE);
    plot_.BuildGrid(zoom, &buttonFont);
}

void QVFgraph::DrawValues(CDC* dc) {
    Trace traces[kMaxTraces];
    int count;
    {
        // The list is copied so that drawing does not hold up the sampler, which needs the same
        // lock.
        std::lock_guard lock(mutex_);
        count = count_;
        std::copy(traces_, traces_ + kMaxTraces, traces);
    }
    dc->SelectObject(&buttonFont);
    for (int i = 0; i < count; ++i) {
        int y = hudplot::kLabelRowTop + kRowHeight * i;
        std::int32_t raw = traces[i].value ? traces[i].value->load() : 0;
        // The value's band overlaps the name's: only the part right of the name is cleared, the text itself is
        // drawn on its background.
        dc->FillSolidRect(115, y, 15, kRowHeight, kGrey);
        Text(dc, HudFormat("     %d", raw).c_str(), 55, y, 130, y + kRowHeight, DT_RIGHT);
    }
    dc->SelectObject(&mainFont);
    CDC* work = plot_.Begin();
    if (!work) return;
    if (timeScaled.load()) {
        // With fewer than two samples there is no line to draw, and with none there is no newest
        // time to measure from.
        if (sampleCounter.load() >= 2) plotTimeScaled(work, count, traces);
    } else {
        plotSamples(work, count, traces);
    }
    plot_.CopyTo(dc, kPlotX, kPlotY);
}

void QVFgraph::plotSamples(CDC* dc, int count, const Trace* traces) {
    const int available = std::min(sampleCounter.load(), kShownSamples);
    const int h = kPlotHeight;
    CPen second(PS_SOLID, 1, kSecondLine);
    dc->SelectObject(&second);
    for (int j = 0; j < available; ++j) {
        if (SampleMark(j) != kMarkSecond) continue;
        // One column per sample, the newest at the right edge; the cursor code below inverts this
        // mapping to find the sample under a press.
        dc->MoveTo(kPlotWidth - 1 - j, 0);
        dc->LineTo(kPlotWidth - 1 - j, h);
    }
    std::vector<POINT> points;
    for (int i = 0; i < count; ++i) {
        if (!traces[i].shown || available == 0) continue;
        CPen pen(PS_SOLID, 1, kTraceColours[i]);
        dc->SelectObject(&pen);
        points.clear();
        for (int j = available - 1; j >= 0; --j)
            points.push_back({kPlotWidth - 1 - j, hudplot::PercentY(SampleValue(i, j), h, zoom)});
        dc->Polyline(points.data(), static_cast<int>(points.size()));
    }
    // The value under the last press, read off the selected trace while the graph stands still.
    if (running.load() || selected < 0 || selected >= count) return;
    int x = lastPress.x - kPlotX;
    if (x < 0 || x >= kPlotWidth || lastPress.y < kPlotY) return;
    int back = kPlotWidth - 1 - x;
    if (back >= available) return;
    const Trace& t = traces[selected];
    // Turns the percentage back into a value, so it is only as fine as one percent of the span:
    // with minimum 0 and span 200, a raw 51 was stored as 25 and reads 50. The 64-bit product
    // keeps a large span from overflowing.
    long long value = t.minimum + static_cast<long long>(SampleValue(selected, back)) * t.span / 100;
    CPen cursor(PS_SOLID, 1, kCursorLine);
    dc->SelectObject(&cursor);
    dc->MoveTo(x, 0);
    dc->LineTo(x, h);
    dc->SelectObject(&buttonFont);
    dc->SetTextColor(hudplot::kWorkText);
    dc->SetBkMode(TRANSPARENT);
    Text(dc, HudFormat("%lld", value).c_str(), 30, h - 14, 80, h - 2, DT_LEFT);
}

void QVFgraph::plotTimeScaled(CDC* dc, int count, const Trace* traces) {
    const int counter = sampleCounter.load();
    const int available = std::min(counter, kShownSamples);
    const int h = kPlotHeight;
    const double period = std::max(1, periodMs.load());
    const double scale = doubleScale.load() ? 2.0 : 1.0;
    const std::int64_t newest = times_[(counter - 1) % kRingSize].load(std::memory_order_relaxed);
    // One period is one pixel, or two with the double scale: at 10 ms doubled, a sample 50 ms
    // older than the newest lies 10 pixels further left.
    auto xOf = [&](std::int64_t t) { return static_cast<int>(std::lround(kPlotWidth - (newest - t) / period * scale)); };
    auto timeOf = [&](int back) { return times_[(counter - 1 - back) % kRingSize].load(std::memory_order_relaxed); };

    // Late samples of the first trace shade the gap they left.
    if (count > 0) {
        for (int j = 0; j + 1 < available; ++j) {
            int x = xOf(timeOf(j));
            if (x <= 20) break;
            if (SampleMark(j) != kMarkLate) continue;
            // The mark sits on the sample that ends the gap, so the shade runs back to the sample
            // before it, cut off at column 20.
            int previous = std::max(xOf(timeOf(j + 1)), 20);
            if (x > previous) dc->FillSolidRect(previous, 2, x - previous, h - 4, kLateShade);
        }
    }
    const bool tenths = grid.load() && period < 100;
    CPen secondPen(PS_SOLID, 1, kSecondLine), halfPen(PS_SOLID, 1, kHalfSecondLine), tenthPen(PS_SOLID, 1, kTenthLine);
    // Walks back over round clock times, not samples: from 12345 the first line is at 12300, 12000
    // gets the second pen and 11500 the half-second pen. At a 100 ms period the tenths could lie
    // one pixel apart, so they are left out.
    for (std::int64_t m = newest - newest % 100;; m -= 100) {
        int x = xOf(m);
        if (x <= 20) break;
        CPen* pen = m % 1000 == 0 ? &secondPen : m % 500 == 0 ? &halfPen : tenths ? &tenthPen : nullptr;
        if (!pen) continue;
        dc->SelectObject(pen);
        dc->MoveTo(x, 0);
        dc->LineTo(x, h);
    }
    std::vector<POINT> points;
    for (int i = 0; i < count; ++i) {
        if (!traces[i].shown) continue;
        CPen pen(PS_SOLID, 1, kTraceColours[i]);
        dc->SelectObject(&pen);
        points.clear();
        for (int j = 0; j < available; ++j) {
            int x = xOf(timeOf(j));
            // Samples are visited newest first, so the rest lie further left and can be skipped.
            if (x <= 20) break;
            points.push_back({x, hudplot::PercentY(SampleValue(i, j), h, zoom)});
        }
        if (points.size() > 1) dc->Polyline(points.data(), static_cast<int>(points.size()));
    }
}

// ---- input ----

void QVFgraph::OnClick(WPARAM, POINT point) {
    // Kept for every press, since one in the plot has no other effect than moving the value
    // cursor.
    lastPress = point;
    const int row = (point.y - hudplot::kLabelRowTop) / kRowHeight;
    const int count = TraceCount();
    // In the label column, a press left of 16 shows or hides the trace and one from 21 on selects
    // it or, if already selected, clears the selection; the pixels between do nothing. Rows from
    // kRunRow down start or pause recording.
    if (point.x <= 129) {
        if (row >= kRunRow) {
            running = !running.load();
        } else if (row < count && point.x < 16) {
            std::lock_guard lock(mutex_);
            traces_[row].shown = traces_[row].shown ? 0 : 1;
        } else if (row < count && point.x >= 21) {
            selected = selected == row ? -1 : row;
        }
    }
    PaintAll();
}

void QVFgraph::OnTitleButton(int index) {
    // Only flips the flag that Sample tests, so recording resumes in the same ring after the
    // samples already there.
    if (index == kRun) running = !running.load();
    else if (index >= kZoom1 && index <= kZoom8) zoom = kZooms[index - kZoom1];
    else if (index >= kPeriod1 && index <= kPeriod100) {
        periodMs = kPeriods[index - kPeriod1];
        // The sampler re-arms its timer with the new period when it wakes.
        wake_.Set();
    } else if (index == kTimeScaled) timeScaled = !timeScaled.load();
    else if (index == kGrid) grid = !grid.load();
    else if (index == kDoubleScale) doubleScale = !doubleScale.load();
    PaintAll();
}
