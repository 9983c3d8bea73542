// A RIP's frame stream comes from the network: any bytes must be taken frame by frame without reading or
// writing outside the line slots, and a discovery datagram of any size must be answered or ignored safely.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "network/rip/data_port_session.h"
#include "network/rip/discovery.h"

namespace {
// An intake whose line slots are exactly one line long, so a write past a line shows.
class BoundedIntake : public rip::DataPortIntake {
public:
    explicit BoundedIntake(int lineLength, bool startOk) : startOk_(startOk) {
        job_.lineLength = lineLength;
        for (auto& s : slots_) s.resize(static_cast<std::size_t>(lineLength));
    }
    bool Start(const JobHeader& p) override {
        if (!startOk_) return false;
        const int lineLength = job_.lineLength;
        job_ = p;
        job_.lineLength = lineLength;
        state_ = 2;
        return true;
    }
    JobHeader& Running() override { return job_; }
    std::int32_t JobState() override { return state_; }
    void SetJobState(std::int32_t s) override { state_ = s; }
    std::uint8_t* LineSlot(int channel) override { return slots_[static_cast<std::size_t>(channel) % std::size(slots_)].data(); }
    void CommitLine() override { state_ = commits_++ % 7 == 6 ? 5 : state_; }
    void SetHeight(std::uint32_t) override {}
    bool End() override {
        state_ = 0;
        return true;
    }
    void RaiseError(std::int32_t, std::int32_t) override {}
    bool OrderNumberRequired() override { return true; }
    void EnterLocalMode() override {}
    void Log(const char*) override {}

private:
    bool startOk_;
    JobHeader job_{};
    std::int32_t state_ = 0;
    int commits_ = 0;
    std::vector<std::uint8_t> slots_[4];
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 1 << 20) return 0;
    BoundedIntake intake(1 + data[0] % 64, data[1] & 1);
    std::size_t position = 2;
    rip::DataPortSession session(intake, [&](void* buffer, int count) {
        if (position + static_cast<std::size_t>(count) > size) return -1;
        std::memcpy(buffer, data + position, static_cast<std::size_t>(count));
        position += static_cast<std::size_t>(count);
        return count;
    });
    for (int round = 0; round < 100000 && session.Round(); ++round) {
    }

    rip::DiscoveryDatagram d{};
    const std::size_t n = std::min(size, sizeof d);
    std::memcpy(&d, data, n);
    if (rip::AnswerDiscovery(d, n, "192.168.10.100") && d.address[sizeof d.address - 1] != 0 &&
        std::strlen(d.address) >= sizeof d.address)
        __builtin_trap();
    return 0;
}
