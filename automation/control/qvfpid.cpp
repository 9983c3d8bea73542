/*
 * Runs a PID controller with feed-forward on scaled values and lists named controllers in a
 * mutex-guarded table for ForEach. Update scales both inputs, lets Compute work out the terms and
 * the output if the controller is enabled, then gives RecordHistory the chance to sample the
 * result. While disabled, Update returns the last scaled output and the history goes on.
 * SetSetpoint scales with the input scale in force at that moment, so SetInputScale has to come
 * first.
 */
#include "automation/control/qvfpid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "automation/qvfauto.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/control/performance_counter.h"

using qvf::control::PerformanceCounter;
using qvf::control::TicksToMs;

namespace {

std::mutex g_tableMutex;
QVFpid* g_table[QVFpid::kTableSize];
int g_count = 0;

void pidLog(int source, const char* text) { EventLogger::Instance().Printf(source, "%s", text); }

bool lineThrough(double x1, double y1, double x2, double y2, double& scale, double& offset) {
    if (x1 == x2) return false;
    scale = (y2 - y1) / (x2 - x1);
    offset = y1 - scale * x1;
    return true;
}

}  // namespace

QVFpid::QVFpid(const char* name) { SetName(name); }

QVFpid::~QVFpid() {
    std::lock_guard lock(g_tableMutex);
    auto* end = g_table + g_count;
    auto* it = std::find(g_table, end, this);
    if (it == end) return;
    std::move(it + 1, end, it);
    g_table[--g_count] = nullptr;
}

void QVFpid::SetName(const char* name) {
    // The first non-empty name is final, even if the table turns out to be full.
    if (!name || !*name || !name_.empty()) return;
    name_ = name;
    std::string source = "PID: " + name_;
    logSource_ = EventLogger::Instance().RegisterSource(source.c_str());
    std::lock_guard lock(g_tableMutex);
    if (g_count >= kTableSize) {
        // Controllers beyond the monitor's table still work; they are only not shown.
        pidLog(logSource_, "not listed: PID table full");
        return;
    }
    g_table[g_count++] = this;
    listed_ = true;
}

bool QVFpid::SetInputScale(double x1, double y1, double x2, double y2) {
    return lineThrough(x1, y1, x2, y2, inputScale_, inputOffset_);
}

bool QVFpid::SetFeedForwardScale(double x1, double y1, double x2, double y2) {
    return lineThrough(x1, y1, x2, y2, ffScale_, ffOffset_);
}

bool QVFpid::SetOutputScale(double y1, double x1, double y2, double x2) {
    return lineThrough(x1, y1, x2, y2, outputScale_, outputOffset_);
}

void QVFpid::SetOutputLimits(double minimum, double maximum) {
    outputMinimum_ = minimum;
    outputMaximum_ = maximum;
}

void QVFpid::SetSetpoint(double value) {
    setpoint_ = value;
    scaledSetpoint_ = value * inputScale_ + inputOffset_;
}

void QVFpid::Reset() {
    // Setpoint and output keep their values; the integral restarts at zero and the next history
    // sample goes to slot 0.
    p_ = i_ = d_ = 0.0;
    previousError_ = 0.0;  // a stale error would kick the derivative term at the next update
    sampleCount_ = 0;
}

double QVFpid::Update(double input, double feedForwardInput) {
    input_ = input;
    scaledInput_ = input * inputScale_ + inputOffset_;
    ffInput_ = feedForwardInput;
    scaledFfInput_ = feedForwardInput * ffScale_ + ffOffset_;
    if (enabled) Compute();
    RecordHistory();
    return scaledOutput_;
}

void QVFpid::Compute() {
    double e = scaledSetpoint_ - scaledInput_;
    // Feed-forward is worked out apart from the error, so it still acts inside the deadband.
    ff_ = scaledFfInput_ * Kff;
    if (std::fabs(deadband) > std::fabs(e)) e = 0.0;
    error_ = e;
    p_ = e * Kp;
    // The sum grows by e * Ki per call, with no elapsed time in it, so a different call rate
    // changes the effect of Ki. Limiting the stored sum keeps it from winding up beyond the
    // bounds.
    i_ = std::max(integralMinimum, std::min(integralMaximum, i_ + e * Ki));
    // A change of sign clears the integral, for example from error 2 to -1; so does a zero error
    // now or at the previous update.
    if (integralReset && ((previousError_ <= 0 && e >= 0) || (previousError_ >= 0 && e <= 0))) i_ = 0.0;
    // Needs the error of the previous call, so previousError_ is replaced only afterwards. The
    // term stays zero until derivativeFactor is set.
    d_ = (e - previousError_) * derivativeFactor * Kd;
    output_ = std::max(outputMinimum_, std::min(outputMaximum_, p_ + ff_ + i_ + d_));
    previousError_ = e;
    scaledOutput_ = output_ * outputScale_ + outputOffset_;
    std::int64_t now = PerformanceCounter();
    // In raw counter ticks; 0 after the first computation, which has nothing to measure from.
    interval_ = lastCompute_ ? now - lastCompute_ : 0;
    lastCompute_ = now;
}

void QVFpid::RecordHistory() {
    if (historyIntervalMs <= 0 || historyHold) return;
    std::int64_t now = PerformanceCounter();
    // The first call only sets the time base.
    if (lastSample_ == 0) {
        lastSample_ = now;
        return;
    }
    elapsed_ = TicksToMs(now - lastSample_);
    if (elapsed_ < historyIntervalMs) return;
    // After a long pause the whole history is one value; more samples would only overwrite each other.
    std::int64_t samples = std::min<std::int64_t>(elapsed_ / historyIntervalMs, kHistorySize);
    // Intervals of a second or more mark every sample.
    std::uint32_t perSecond = static_cast<std::uint32_t>(std::max(1, 1000 / historyIntervalMs));
    const double values[kSampleValues] = {scaledInput_, scaledFfInput_, error_, output_, p_, i_, d_, ff_};
    // Missed intervals are filled with the current values: 95 ms at a 20 ms interval writes 4
    // equal samples. At 20 ms, every 50th sample gets a marker.
    for (std::int64_t k = 0; k < samples; ++k) {
        int slot = static_cast<int>(sampleCount_ % kHistorySize);
        std::copy(values, values + kSampleValues, history_[slot]);
        markers_[slot] = sampleCount_ % perSecond == 0 ? 1 : 0;
        ++sampleCount_;
    }
    lastSample_ = now;
}

void QVFpid::Trace() {
    char text[200];
    std::snprintf(text, sizeof text, "IN: %5.2f, OUT: %5.2f, set: %5.2f, err: %5.2f(p=%5.2f,i=%5.2f,d=%5.2f,ff=%5.2f)",
                  scaledInput_, scaledOutput_, scaledSetpoint_, error_, p_, i_, d_, ff_);
    pidLog(logSource_, text);
}

void QVFpid::ForEach(const std::function<void(QVFpid&)>& visit) {
    std::lock_guard lock(g_tableMutex);
    // The visitor must not name or destroy a controller or call TableCount, since the mutex is
    // already held.
    for (int i = 0; i < g_count; ++i) visit(*g_table[i]);
}

int QVFpid::TableCount() {
    std::lock_guard lock(g_tableMutex);
    return g_count;
}
