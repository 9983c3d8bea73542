/*
 * Defines the values that the engine and machine threads share, and puts them back for a fresh
 * start. Each one is atomic by itself, not as a set, so a thread reading during a reset can see
 * some fields old and others new.
 */
#include "state/print_engine_state.h"

std::atomic<std::int32_t> JobState{0};
std::atomic<std::uint32_t> JobStarts{0};
std::atomic<std::int32_t> ResumeRequest{0};
std::atomic<std::int32_t> ResumeXPosition{0};
std::atomic<std::int32_t> PassStartXPosition{0};
std::atomic<std::uint8_t> JobStopNotice{0};
std::atomic<std::uint8_t> JobPaused{0};
std::atomic<std::uint8_t> TestPrintActive{0};
std::atomic<std::int32_t> JobFlags{0};
std::atomic<std::uint8_t> JobMediaPresent{0};
std::atomic<std::int32_t> JobFirstPassAdvance{0};
std::atomic<std::int32_t> JobHeadCount{0};
std::atomic<std::int32_t> JobFirstHead{0};
std::atomic<std::int32_t> PrintResolution{0};
std::atomic<std::int64_t> LastJobEndTime{0};
std::atomic<std::int32_t> HeadState{-1};
std::atomic<std::int32_t> HeadTemperatures[printengine::kHeadTemperatureSlots] = {};
std::atomic<std::int32_t> HeadEncoders[printengine::kHeadEncoders] = {};
std::atomic<std::int32_t> HeadHeaterCountdown{0};
std::atomic<std::uint8_t> UvLamp1{0}, UvLamp2{0}, UvLampsEnabled{0};
std::atomic<std::int32_t> UvLampPower{0};
std::atomic<std::int32_t> UvLampWindows[4] = {};
std::atomic<bool> DataPortEnabled{true};

namespace printengine {

// JobStarts is not touched: it keeps counting, so a number taken before the reset still differs
// from those of later jobs.
void ResetSharedState() {
    JobState = 0;
    ResumeRequest = 0;
    ResumeXPosition = 0;
    PassStartXPosition = 0;
    JobStopNotice = 0;
    JobPaused = 0;
    TestPrintActive = 0;
    JobFlags = 0;
    JobMediaPresent = 0;
    JobFirstPassAdvance = 0;
    JobHeadCount = 0;
    JobFirstHead = 0;
    PrintResolution = 0;
    LastJobEndTime = 0;
    // Not 0 like its neighbours: 0 would read as heads powered but not initialised.
    HeadState = -1;
    for (auto& t : HeadTemperatures) t = 0;
    for (auto& e : HeadEncoders) e = 0;
    HeadHeaterCountdown = 0;
    UvLamp1 = UvLamp2 = UvLampsEnabled = 0;
    UvLampPower = 0;
    for (auto& w : UvLampWindows) w = 0;
    // The other value that does not go back to zero: false would keep the data port closed.
    DataPortEnabled = true;
}

}  // namespace printengine
