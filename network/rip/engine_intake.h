#pragma once
// The data port's intake on the print engine: job start, line slots, commits, height and end.
#include "network/rip/data_port_session.h"

namespace rip {
// Holds the job it started: a connection that ends in a failure aborts and ends that job, never another's.
class EngineIntake : public DataPortIntake {
public:
    EngineIntake() = default;
    EngineIntake(const EngineIntake&) = delete;
    EngineIntake& operator=(const EngineIntake&) = delete;
    ~EngineIntake() override;
    bool Start(const JobHeader& parameters) override;
    JobHeader& Running() override;
    std::int32_t JobState() override;
    void SetJobState(std::int32_t state) override;
    std::uint8_t* LineSlot(int channel) override;
    void CommitLine() override;
    void SetHeight(std::uint32_t height) override;
    bool End() override;
    void RaiseError(std::int32_t code, std::int32_t value) override;
    bool OrderNumberRequired() override;
    void EnterLocalMode() override;
    void Log(const char* text) override;
    bool ErrorPending() override;

private:
    bool holdsJob_ = false;
};
}  // namespace rip
