#pragma once
// The live graph: up to eight named int traces that machine code registers, sampled on a thread of the
// graph's own at 1 to 100 ms and plotted between their limits, on a sample axis or on a time axis that
// shows late samples.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "frameworklib/core/control/image_var.h"
#include "frameworklib/ui/monitors/hudwnd.h"
#include "frameworklib/ui/monitors/plot.h"
#include "platform/timer/periodic_timer.h"

class QVFgraph : public HUDwnd {
public:
    static constexpr int kMaxTraces = 8;
    static constexpr int kNameSize = 32;
    static constexpr int kRingSize = 1000;
    static constexpr int kShownSamples = 700;
    static constexpr int kPlotWidth = 720;
    static constexpr int kPlotHeight = 260;
    static constexpr int kPlotX = 140;
    static constexpr int kPlotY = 20;
    static constexpr int kWidth = 870;
    static constexpr int kHeight = 285;
    static constexpr UINT kRedrawMs = 120;
    static constexpr std::int32_t kDefaultPeriodMs = 20;
    static constexpr const char* kTitle = "Graph";
    // Sample marks: 1 opens a new second, 2 came late (more than two periods after the one before).
    static constexpr std::uint8_t kMarkSecond = 1;
    static constexpr std::uint8_t kMarkLate = 2;
    enum Button { kLog, kRun, kZoom1, kZoom2, kZoom4, kZoom8, kPeriod1, kPeriod2, kPeriod5, kPeriod10, kPeriod20,
                  kPeriod100, kTimeScaled, kGrid, kDoubleScale, kButtonCount };

    struct Trace {
        char name[kNameSize] = {};
        const ImageVar<std::int32_t>* value = nullptr;  // read by the sampler while the loop writes it
        std::int32_t minimum = 0, maximum = 0, span = 0;
        std::uint8_t shown = 1;
        std::uint8_t noSampling = 0;
    };

    // The application owns one graph; the last one constructed is the process's graph.
    QVFgraph();
    ~QVFgraph() override;
    static QVFgraph* Instance();

    // Adds a trace at the end (name cut to 31 characters); a name already present or a ninth trace is
    // ignored. A null name removes every trace. True when the trace was added; an open graph shows it at once.
    bool AddTrace(const char* name, const ImageVar<std::int32_t>* value, std::int32_t minimum, std::int32_t maximum,
                  std::uint8_t noSampling);
    int TraceCount() const;
    Trace GetTrace(int index) const;

    // Opens the window with its sampler (stopped until "RUN"); nothing when it is open.
    void Open(int x, int y);
    void Close() override;
    void Sample() override;
    void DrawStatic(CDC* dc) override;
    void DrawValues(CDC* dc) override;
    void OnClick(WPARAM keyFlags, POINT point) override;
    void OnTitleButton(int index) override;

    bool Running() const { return running.load(); }
    bool SamplerRunning() const { return samplerAlive_.load(); }
    // The percentage and mark of the sample that many samples before the newest (0 the newest).
    int SampleValue(int trace, int back) const;
    std::uint8_t SampleMark(int back) const;

    std::atomic<std::int32_t> sampleCounter{0};
    std::atomic<std::int32_t> periodMs{kDefaultPeriodMs};
    std::atomic<bool> running{false};
    std::atomic<bool> timeScaled{true};
    std::atomic<bool> grid{false};
    std::atomic<bool> doubleScale{false};
    std::int32_t zoom = 100;
    std::int32_t selected = -1;
    POINT lastPress{-1, -1};

private:
    void startSampler();
    void stopSampler();
    void samplerThread();
    void plotSamples(CDC* dc, int count, const Trace* traces);
    void plotTimeScaled(CDC* dc, int count, const Trace* traces);

    mutable std::mutex mutex_;
    Trace traces_[kMaxTraces];
    int count_ = 0;
    std::atomic<std::int32_t> values_[kMaxTraces][kRingSize] = {};
    std::atomic<std::int64_t> times_[kRingSize] = {};
    std::atomic<std::uint8_t> marks_[kRingSize] = {};
    std::int64_t lastSampleMs_ = 0;
    hudplot::Plot plot_;
    std::thread sampler_;
    qv::timer::WakeEvent wake_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> samplerAlive_{false};
};
