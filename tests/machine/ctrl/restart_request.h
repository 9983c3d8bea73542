#pragma once
// A restart's request for the machine back at a chosen stage of a command-layer sequence on the scripted machine,
// made as the restart makes it: MachineCutHolds, or for a start-up sequence the restart's end of it. The sequence
// runs on a thread of its own that holds the machine on loan, as a panel command does, and steps the cycles in its
// waits; the request comes in the first cycle in which the stage holds, and is lifted once that thread has ended.
// What was given after it is kept for the test.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/core/hooks/call_log.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_use.h"
#include "machine_fixture.h"

namespace machine_test {

class RestartRequest {
public:
    enum class Ends { Holds, StartupSequence };

    RestartRequest(TestMachine& t, std::function<bool()> stage, Ends ends = Ends::Holds)
        : state_(std::make_shared<State>()) {
        state_->ends = ends;
        // A new machine object lends itself again, whatever stop an earlier test left behind.
        MachineOpenLoans();
        CTRL_SetCallLog(&state_->commands);
        for (ScriptedDriver* d : {&t.x, &t.media, &t.z, &t.wiper, &t.washerUnit}) state_->drives.push_back(d);
        // The stepper keeps its callbacks as long as the machine: they look at what they touch only while this
        // object lives.
        t.stepper.add([weak = std::weak_ptr<State>(state_), stage = std::move(stage)](std::int64_t nowUs) {
            const std::shared_ptr<State> state = weak.lock();
            if (!state || state->made || !state->running || !stage()) return;
            if (state->ends == Ends::Holds) state->token = MachineCutHolds();
            else CtrlEndStartupSequence();
            state->atUs = nowUs;
            state->traced = state->commands.Lines().size();
            for (ScriptedDriver* d : state->drives) state->moves.push_back(d->moves[0].load());
            state->made = true;
        });
    }
    ~RestartRequest() { CTRL_SetCallLog(nullptr); }
    RestartRequest(const RestartRequest&) = delete;
    RestartRequest& operator=(const RestartRequest&) = delete;

    // Runs the sequence to its end on a thread holding a "Panel command" loan; false when no loan was given.
    bool Run(const std::function<void()>& sequence) {
        bool lent = false;
        std::thread([&] {
            const MachineUse use("Panel command");
            lent = static_cast<bool>(use);
            if (!lent) return;
            state_->running = true;
            sequence();
            state_->running = false;
        }).join();
        if (state_->made && state_->ends == Ends::Holds) MachineLiftCut(state_->token);
        if (state_->made && state_->ends == Ends::StartupSequence) CtrlRestartDone();
        return lent;
    }

    bool Made() const { return state_->made; }
    std::int64_t AtUs() const { return state_->atUs; }
    // The commands given after the request.
    std::vector<std::string> CommandsAfter() const {
        const std::vector<std::string> lines = state_->commands.Lines();
        if (!state_->made) return lines;
        return {lines.begin() + static_cast<long>(state_->traced), lines.end()};
    }
    // The moves asked of the drive's axis 0 after the request.
    int MovesAfter(const ScriptedDriver& d) const {
        for (std::size_t i = 0; i < state_->drives.size() && i < state_->moves.size(); ++i)
            if (state_->drives[i] == &d) return d.moves[0].load() - state_->moves[i];
        return d.moves[0].load();
    }

private:
    struct State {
        qvf::CallLog commands;
        std::vector<ScriptedDriver*> drives;
        std::vector<int> moves;  // each drive's moves when the request came
        Ends ends = Ends::Holds;
        std::atomic<bool> made{false}, running{false};
        std::uint64_t token = 0;
        std::int64_t atUs = 0;
        std::size_t traced = 0;
    };
    std::shared_ptr<State> state_;
};

// No request of any kind left on the drive's axis 0: it stands.
inline bool Stands(const ScriptedDriver& d) {
    for (int r = 0; r < 4; ++r)
        if (d.requests[0][r]) return false;
    return true;
}

}  // namespace machine_test
