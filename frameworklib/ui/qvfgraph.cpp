#include "frameworklib/ui/qvfgraph.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<QVFgraph*> g_graph{nullptr};
}

QVFgraph::QVFgraph() { g_graph = this; }

QVFgraph::~QVFgraph() {
    QVFgraph* self = this;
    g_graph.compare_exchange_strong(self, nullptr);
}

QVFgraph* QVFgraph::Instance() { return g_graph.load(); }

bool QVFgraph::AddTrace(const char* name, const std::int32_t* value, std::int32_t minimum, std::int32_t maximum,
                        std::uint8_t noSampling) {
    std::lock_guard lock(mutex_);
    if (!name) {
        for (auto& t : traces_) t = Trace{};
        count_ = 0;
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
