#pragma once
// PID controller with input, feed-forward and output scaling, a deadband, integral and output limits,
// and a 350-sample history for the PID monitor.
#include <cstdint>
#include <functional>
#include <string>

class QVFpid {
public:
    static constexpr int kTableSize = 128;
    static constexpr int kHistorySize = 350;
    static constexpr int kSampleValues = 8;  // scaled input, scaled feed-forward, error, output, P, I, D, FF

    explicit QVFpid(const char* name = nullptr);
    ~QVFpid();
    QVFpid(const QVFpid&) = delete;
    QVFpid& operator=(const QVFpid&) = delete;

    // Names the controller and lists it, once; later calls change nothing.
    void SetName(const char* name);
    void Enable(bool on) { enabled = on ? 1 : 0; }
    // Raw x1 reads as y1, raw x2 as y2; equal raw points leave the scale as it was and return false.
    bool SetInputScale(double x1, double y1, double x2, double y2);
    bool SetFeedForwardScale(double x1, double y1, double x2, double y2);
    // Pairs (scaled output, controller output): a controller output x1 gives y1.
    bool SetOutputScale(double y1, double x1, double y2, double x2);
    void SetOutputLimits(double minimum, double maximum);
    void SetSetpoint(double value);
    void Reset();
    double Update(double input, double feedForwardInput);
    double Update(double input) { return Update(input, 0.0); }
    // "IN: ..., OUT: ..." on the controller's log source.
    void Trace();

    // The PID monitor's view of the table, read under its lock.
    static void ForEach(const std::function<void(QVFpid&)>& visit);
    static int TableCount();

    // Tuning, set directly by the owning unit.
    std::uint8_t integralReset = 0;
    double Kp = 0.0, Ki = 0.0, Kd = 0.0, Kff = 0.0;
    double deadband = 0.0;
    std::uint8_t enabled = 0;
    double integralMinimum = -100.0, integralMaximum = 100.0;
    double derivativeFactor = 0.0;
    std::int32_t historyIntervalMs = 0;  // 0: no history
    std::uint8_t historyHold = 0;

    // State, read by the monitor.
    const std::string& Name() const { return name_; }
    double Setpoint() const { return setpoint_; }
    double ScaledSetpoint() const { return scaledSetpoint_; }
    double Input() const { return input_; }
    double ScaledInput() const { return scaledInput_; }
    double FeedForward() const { return ffInput_; }
    double ScaledFeedForward() const { return scaledFfInput_; }
    double ScaledOutput() const { return scaledOutput_; }
    double Output() const { return output_; }
    double Error() const { return error_; }
    double P() const { return p_; }
    double I() const { return i_; }
    double D() const { return d_; }
    double FF() const { return ff_; }
    std::int64_t LastInterval() const { return interval_; }
    std::uint32_t SampleCount() const { return sampleCount_; }
    // Sample n (0..349) and its whole-second marker.
    const double* Sample(int n) const { return history_[n]; }
    std::uint8_t Marker(int n) const { return markers_[n]; }

private:
    void Compute();
    void RecordHistory();

    std::string name_;
    std::int32_t logSource_ = 0;
    double outputMinimum_ = 0.0, outputMaximum_ = 100.0;
    double setpoint_ = 0.0, scaledSetpoint_ = 0.0;
    double input_ = 0.0, scaledInput_ = 0.0, inputScale_ = 1.0, inputOffset_ = 0.0;
    double ffInput_ = 0.0, scaledFfInput_ = 0.0, ffScale_ = 1.0, ffOffset_ = 0.0;
    double scaledOutput_ = 0.0, output_ = 0.0, outputScale_ = 1.0, outputOffset_ = 0.0;
    double error_ = 0.0, previousError_ = 0.0;
    double p_ = 0.0, i_ = 0.0, d_ = 0.0, ff_ = 0.0;
    std::int64_t lastCompute_ = 0, interval_ = 0;
    double history_[kHistorySize][kSampleValues] = {};
    std::uint8_t markers_[kHistorySize] = {};
    std::int64_t lastSample_ = 0, elapsed_ = 0;
    std::uint32_t sampleCount_ = 0;
    bool listed_ = false;
};
