#pragma once
// The automation graph: up to eight named int traces that the graph samples and plots between their limits.
#include <cstdint>
#include <mutex>

class QVFgraph {
public:
    static constexpr int kMaxTraces = 8;
    static constexpr int kNameSize = 32;

    struct Trace {
        char name[kNameSize] = {};
        const std::int32_t* value = nullptr;
        std::int32_t minimum = 0, maximum = 0, span = 0;
        std::uint8_t shown = 1;
        std::uint8_t noSampling = 0;
    };

    // The application owns one graph; the last one constructed is the process's graph.
    QVFgraph();
    virtual ~QVFgraph();
    QVFgraph(const QVFgraph&) = delete;
    QVFgraph& operator=(const QVFgraph&) = delete;
    static QVFgraph* Instance();

    // Adds a trace at the end (name cut to 31 characters); a name already present or a ninth trace is
    // ignored. A null name removes every trace. True when the trace was added.
    bool AddTrace(const char* name, const std::int32_t* value, std::int32_t minimum, std::int32_t maximum,
                  std::uint8_t noSampling);
    int TraceCount() const;
    Trace GetTrace(int index) const;

private:
    mutable std::mutex mutex_;
    Trace traces_[kMaxTraces];
    int count_ = 0;
};
