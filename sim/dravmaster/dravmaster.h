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
#include <condition_variable>
#include <cstdint>
#include <memory>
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
    bool noSlots = false;        // answers the job start with 0 swathe slots
    bool noAck = false;          // takes swathes and never acknowledges them
    bool noDone = false;         // prints passes and never reports a swathe done
    bool coldHeads = false;      // the heads never warm up
    std::chrono::milliseconds slowDelay{300};
};
// "silent,slow,pieces,close,refuse,noslots,noack,nodone,cold" (any of them, comma-separated).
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
constexpr int kBoardReady = 2;  // a board's state once it has started
constexpr int kDropCounterBytes = 384;
constexpr int kIdentityBytes = 10;
constexpr int kSectionNameBytes = 32;
constexpr int kAmbientTemperature = 2500;  // hundredths of a degree

// One swathe as a board received it: its number on the board, the position word and the head data.
struct SwatheRecord {
    int number = 0;
    std::uint32_t word = 0;
    std::size_t size = 0;
    std::vector<std::uint8_t> bytes;  // empty unless the controller keeps swathes
};

struct Options {
    int number = 1;  // controller number 1..8
    // Virtual: everything on 127.0.0.1, ports 1000 (n - 1) up. Physical: the machine network's addresses
    // "1.n.d.1" (d 1 for commands, log and even boards, 2 for odd boards) at the plain ports; swathes come as
    // bytes on the board connections instead of section names.
    bool physical = false;
    std::string host = "127.0.0.1";
    int commandPort = 50000;
    int logPort = 50100;
    int boardPortBase = 50001;
    std::string recordFolder;  // where the opcode log is also written; empty for none
    Faults faults;
    std::vector<int> bootStates;  // answers of opcode 1 in turn, the last one for ever; empty: 1
    int version = kVersion;       // what opcode 0 answers until a package arrives
    bool keepVersion = false;     // a package does not change the version (an update that never takes)
    std::uint8_t refusedBoards = 0;  // boards whose data port does not listen (bit b for board b)
    // Swathes a board holds (the memory switches: "-small-switch" 4, "-large-switch" 16).
    int slots = 8;
    // Nozzles of a head, which with opcode 5 give the size of a physical swathe (the dpi switches: "-300dpi"
    // 1328, "-150dpi" 664).
    int nozzles = 2558;
    // Hundredths of a degree the heads warm per tick of 20 ms; 0: they reach their set point at once.
    int warmStep = 0;
    // Polls after a spitting start until it reports done; a large number: never.
    int spitPolls = kSpitPollsUntilDone;
    bool keepSwathes = true;  // received swathes stay readable through Swathes()
};
// The program's switches: memory and dpi.
void ApplySwitches(Options& options, int argc, char** argv);

// Environment of the program (inherited through the spawn, whose command line is fixed):
//   QV_DRAVMASTER_FAULTS   faults for every controller, or "n:faults;m:faults" for controllers n and m
//   QV_DRAVMASTER_RECORD   the record folder
void ApplyEnvironment(Options& options);
//   QV_DRAVMASTER_BOOT     boot states in turn, "0,3,1"
//   QV_DRAVMASTER_VERSION  the version before an update; "300!" keeps it after one
//   QV_DRAVMASTER_WARM     hundredths of a degree the heads warm per 20 ms
//   QV_DRAVMASTER_SPIT_POLLS  polls until a spitting reports done
// Virtual controller n: 127.0.0.1, command port 50000 + 1000 (n - 1), then the environment.
Options VirtualOptions(int number);
// Physical controller n at "1.n.d.1", then the environment.
Options PhysicalOptions(int number);
// The address of a physical controller's connection with digit d.
std::string PhysicalHost(int number, int digit);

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
    // Open connections of every kind (command, log, boards).
    int Connections() const { return connections_.load(); }
    bool LogConnected() const;
    bool BoardConnected(int board) const;

    // The controller's own messages: an acknowledge byte on a board's data connection, a text or a data
    // record (kind 1..5, eight words, eight extra bytes) on the log connection. False when not connected.
    bool SendAck(int board, std::uint8_t byte);
    bool SendLogText(const std::string& text);
    bool SendLogRecord(std::int32_t kind, const std::int32_t words[8], const std::uint8_t* extra = nullptr);
    // The payloads of opcode 18 (waveforms) received for a board, in order.
    std::vector<std::vector<std::uint8_t>> Downloads(int board) const;
    int Temperature(int board) const;
    // The swathes a board received, in order, and how many it holds now (not yet printed).
    std::vector<SwatheRecord> Swathes(int board) const;
    int Held(int board) const;
    // The drop counts of a board by drop size 1..4, from the pixels received through the level map.
    std::int64_t Drops(int board, int size) const;
    void SetWarmStep(int step) { warmStep_ = step; }
    void SetSlots(int slots) {
        std::lock_guard lock(mutex_);
        options_.slots = slots;
    }
    // The nozzles of a head (as the dpi switches give them to the program).
    void SetNozzles(int nozzles) {
        std::lock_guard lock(mutex_);
        options_.nozzles = nozzles;
    }

    // The state the answers come from.
    void SetVersion(int version) { version_ = version; }
    void SetBootStates(std::vector<int> states);
    void SetUpdateProgress(int progress) { progress_ = progress; }
    void SetStatus(int status) { status_ = status; }
    // What every board answers for its state (opcode 3); 2 is ready, 0 and 1 a board still starting.
    void SetBoardStatus(int status) { boardStatus_ = status; }
    // Polls after a spitting start until it reports done; a large number: never.
    void SetSpitPolls(int polls) { spitPolls_ = polls; }
    void SetSerial(int board, int serial);
    int Serial(int board) const;
    std::string Identity(int board) const;
    float VoltageOffset(int board) const { return 0.5f + 0.25f * static_cast<float>(board); }
    const Options& options() const { return options_; }

private:
    enum class Channel { Command, Log, Board };
    struct Listener {
        int socket = -1;
        Channel channel = Channel::Command;
        int board = -1;
        std::thread thread;
    };
    bool listen(const std::string& host, int port, Channel channel, int board);
    void acceptLoop(Listener* listener);
    void serve(int socket);
    void hold(int socket, Channel channel, int board);
    void receiveSwathes(int socket, int board);
    bool readSection(const char* name, std::vector<std::uint8_t>& into);
    void keep(int board, std::uint32_t word, const std::vector<std::uint8_t>& bytes);
    void warmLoop();
    void reportTemperatures();
    bool sendOn(int socket, const void* data, std::size_t count);
    std::vector<std::uint8_t> answer(const OpcodeRecord& command);
    void record(const OpcodeRecord& command);
    Faults faults() const;

    Options options_;
    mutable std::mutex mutex_;
    std::vector<OpcodeRecord> log_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> connectionThreads_;
    std::vector<int> connectionSockets_;
    std::atomic<int> connections_{0};
    int logSocket_ = -1;
    int boardSockets_[kBoards];
    mutable std::mutex sendMutex_;  // one record or byte at a time on the log and board connections
    std::vector<std::vector<std::uint8_t>> downloads_[kBoards];
    std::atomic<int> temperatures_[kBoards] = {};
    std::atomic<int> setPoints_[kBoards] = {};
    std::atomic<int> warmStep_{0};
    std::thread warmThread_;
    std::mutex warmMutex_;
    std::condition_variable warmStop_;

    // The job as opcodes 5 and 6 describe it, and what the boards received (under mutex_).
    std::int32_t lineWidth_ = 0, bitsPerPixel_ = 2;
    std::int32_t levelMap_[3] = {1, 2, 3};
    std::vector<SwatheRecord> swathes_[kBoards];
    int held_[kBoards] = {};
    std::int64_t drops_[kBoards][4] = {};

    std::atomic<int> version_{kVersion};
    std::vector<int> bootStates_;
    std::size_t bootStep_ = 0;
    std::atomic<int> progress_{101};
    std::atomic<int> status_{0};
    std::atomic<int> boardStatus_{kBoardReady};
    std::atomic<int> spitPollsLeft_{0};
    std::atomic<int> spitPolls_{kSpitPollsUntilDone};
    int serials_[kBoards] = {};
};

}  // namespace dravmaster
