/*
 * Lets a DataPortSession run in memory and leaves a trace that a test can compare. A test joins
 * frames built by Frame, DataLine and Cat into one byte vector, gives it to a StreamReader and
 * sets the switches of RecordingIntake before the first round. The session then pulls bytes from
 * the reader and acts on the intake, which notes actions in calls and messages in logs. Start,
 * SetJobState and End share one state, which JobState reports; queries leave no entry.
 */
#pragma once
// A data-port intake that records what a frame stream does, and a reader over a byte vector.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "network/rip/data_port_session.h"

namespace rip_test {
class RecordingIntake : public rip::DataPortIntake {
public:
    bool startResult = true;
    std::int32_t lineLength = 8;
    std::int32_t state = 0;
    std::int32_t startedState = printengine::kJobReceiving;
    JobHeader job{};
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    std::vector<std::vector<std::uint8_t>> lines;  // per commit: the slots written since the last
    std::uint8_t slots[4][64] = {};

    // The attempt is noted before it is refused, so a failed start shows in calls too, while job
    // and state stay as they were.
    bool Start(const JobHeader& p) override {
        calls.push_back("start");
        if (!startResult) return false;
        job = p;
        // Set after the copy, which would otherwise overwrite it.
        job.lineLength = lineLength;
        state = startedState;
        return true;
    }
    JobHeader& Running() override { return job; }
    std::int32_t JobState() override { return state; }
    void SetJobState(std::int32_t s) override {
        calls.push_back("state " + std::to_string(s));
        state = s;
    }
    std::uint8_t* LineSlot(int channel) override {
        // The number noted is the one asked for; only the pointer is clamped, so channel 7 gives
        // slot 7 in calls and slots[3] as memory.
        calls.push_back("slot " + std::to_string(channel));
        return slots[std::clamp(channel, 0, 3)];
    }
    void CommitLine() override { calls.push_back("commit"); }
    void SetHeight(std::uint32_t h) override { calls.push_back("height " + std::to_string(h)); }
    bool End() override {
        calls.push_back("end");
        state = 0;
        return true;
    }
    void RaiseError(std::int32_t code, std::int32_t value) override {
        calls.push_back("error " + std::to_string(code) + "/" + std::to_string(value));
    }
    bool orderRequired = false;
    bool OrderNumberRequired() override { return orderRequired; }
    void EnterLocalMode() override { calls.push_back("local"); }
    void Log(const char* text) override { logs.emplace_back(text); }
    bool errorPending = false;
    bool ErrorPending() override { return errorPending; }
};

// Reads a fixed stream: exact reads, -1 once it runs out (as a closed peer).
struct StreamReader {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
    int operator()(void* buffer, int count) {
        // All or nothing: with 2 bytes left and 6 asked for, nothing is copied and the rest is
        // dropped, so later reads fail too.
        if (position + count > bytes.size()) {
            position = bytes.size();
            return -1;
        }
        std::memcpy(buffer, bytes.data() + position, count);
        position += count;
        return count;
    }
};

// A frame as the RIP sends it: 'X', letter, L, parameters (at least one byte).
inline std::vector<std::uint8_t> Frame(char letter, std::vector<std::uint8_t> p = {}) {
    // L is one byte, so p may hold at most 255 bytes.
    std::vector<std::uint8_t> f = {'X', static_cast<std::uint8_t>(letter), static_cast<std::uint8_t>(p.size())};
    f.insert(f.end(), p.begin(), p.end());
    if (p.empty()) f.push_back(0);
    return f;
}
inline std::vector<std::uint8_t> Le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}
inline std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
// A D frame with five parameters, then the data, which L does not count. Bytes {1, 2} on channel 0
// give X, D, 5, 0, 0, 2, 0, 0, 1, 2.
inline std::vector<std::uint8_t> DataLine(int channel, std::vector<std::uint8_t> data, bool noData = false) {
    const auto n = static_cast<std::uint32_t>(data.size());
    auto f = Frame('D', {static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(noData), static_cast<std::uint8_t>(n),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16)});
    if (!noData) f.insert(f.end(), data.begin(), data.end());
    return f;
}
}  // namespace rip_test
