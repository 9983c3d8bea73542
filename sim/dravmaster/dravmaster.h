#pragma once
// A printhead controller as the print engine sees it: the command port answers every opcode from a small
// state (versions, boot state, boards with their heads, spitting, update progress), keeps a log of what it
// received, and can be made to misbehave. It runs inside a test or as the program "Dravmaster".
//
//   dravmaster::Controller c(dravmaster::VirtualOptions(3));   // 127.0.0.1:52000
//   c.Start();
//   ... c.OpcodeLog() ...
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dravmaster {

struct Faults {
    bool silent = false;         // reads commands, never answers
    bool slow = false;           // answers after slowDelay
    bool pieces = false;         // answers one byte at a time
    bool closeMidReply = false;  // sends half an answer, then closes the connection
    bool refuse = false;         // does not listen: connections are refused
    std::chrono::milliseconds slowDelay{300};
};
// "silent,slow,pieces,close,refuse" (any of them, comma-separated).
Faults ParseFaults(const std::string& text);

// One command as received: opcode, its seven words and the length of the payload that followed it.
struct OpcodeRecord {
    std::int32_t opcode;
    std::int32_t words[7];
    std::int32_t payloadLength;
};

constexpr int kBoards = 8;
constexpr int kVersion = 346;
constexpr int kSpitPollsUntilDone = 3;
constexpr int kDropCounterBytes = 384;
constexpr int kIdentityBytes = 10;

struct Options {
    int number = 1;  // controller number 1..8
    std::string host = "127.0.0.1";
    int commandPort = 50000;
    std::string recordFolder;  // where the opcode log is also written; empty for none
    Faults faults;
};

// Environment of the program (inherited through the spawn, whose command line is fixed):
//   QV_DRAVMASTER_FAULTS   faults for every controller, or "n:faults;m:faults" for controllers n and m
//   QV_DRAVMASTER_RECORD   the record folder
void ApplyEnvironment(Options& options);
// Virtual controller n: 127.0.0.1, command port 50000 + 1000 (n - 1), then the environment.
Options VirtualOptions(int number);

class Controller {
public:
    explicit Controller(Options options);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // False when the port cannot be bound. A refusing controller starts without listening.
    bool Start();
    void Stop();

    void SetFaults(const Faults& faults);
    std::vector<OpcodeRecord> OpcodeLog() const;
    void ClearLog();
    int Connections() const { return connections_.load(); }

    // The state the answers come from.
    void SetVersion(int version) { version_ = version; }
    void SetBootState(int state) { bootState_ = state; }
    void SetUpdateProgress(int progress) { progress_ = progress; }
    void SetStatus(int status) { status_ = status; }
    // Polls after a spitting start until it reports done; a large number: never.
    void SetSpitPolls(int polls) { spitPolls_ = polls; }
    void SetSerial(int board, int serial);
    int Serial(int board) const;
    std::string Identity(int board) const;
    float VoltageOffset(int board) const { return 0.5f + 0.25f * static_cast<float>(board); }
    const Options& options() const { return options_; }

private:
    void acceptLoop();
    void serve(int socket);
    std::vector<std::uint8_t> answer(const OpcodeRecord& command);
    void record(const OpcodeRecord& command);
    Faults faults() const;

    Options options_;
    mutable std::mutex mutex_;
    std::vector<OpcodeRecord> log_;
    int listenSocket_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::vector<std::thread> connectionThreads_;
    std::vector<int> connectionSockets_;
    std::atomic<int> connections_{0};

    std::atomic<int> version_{kVersion};
    std::atomic<int> bootState_{1};
    std::atomic<int> progress_{101};
    std::atomic<int> status_{0};
    std::atomic<int> spitPollsLeft_{0};
    std::atomic<int> spitPolls_{kSpitPollsUntilDone};
    int serials_[kBoards] = {};
};

}  // namespace dravmaster
