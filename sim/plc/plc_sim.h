#pragma once
// A simulated M221 PLC on Modbus-TCP, served by libmodbus: holding registers 0..11 the input areas, 12..29 the
// diagnostic registers, 100..111 the output areas. Inputs can change on a schedule and requests can be answered
// with exceptions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plcsim {

constexpr int kRegisters = 200;
constexpr int kDiagnosticFirst = 12;
constexpr int kDiagnosticCount = 18;
constexpr int kOutputFirst = 100;

// One request as the simulator received it.
struct Request {
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    std::uint16_t start = 0;
    std::uint16_t count = 0;
    std::vector<std::uint16_t> values;  // written registers
    std::chrono::steady_clock::time_point when;
};

class PlcSimulator {
public:
    // Listens on address:port at once; Listening() tells whether that worked.
    PlcSimulator(const std::string& address, int port);
    ~PlcSimulator();
    PlcSimulator(const PlcSimulator&) = delete;
    PlcSimulator& operator=(const PlcSimulator&) = delete;

    bool Listening() const { return listenSocket_ >= 0; }
    void SetRegister(int address, std::uint16_t value);
    std::uint16_t Register(int address);
    // The register takes the value after the delay.
    void Schedule(std::chrono::milliseconds after, int address, std::uint16_t value);
    // Requests of the function get the exception code (0 answers normally again).
    void SetException(std::uint8_t function, std::uint8_t code);
    std::vector<Request> Requests();
    void ClearRequests();
    // Closes every connection while still listening.
    void DropConnections();

private:
    void Run();

    struct Change {
        std::chrono::steady_clock::time_point when;
        int address;
        std::uint16_t value;
    };

    void* context_ = nullptr;  // modbus_t
    void* mapping_ = nullptr;  // modbus_mapping_t
    int listenSocket_ = -1;
    std::vector<int> clients_;
    std::mutex mutex_;
    std::vector<Change> schedule_;
    std::vector<Request> requests_;
    std::uint8_t exception_[256] = {};
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::thread thread_;
};

}  // namespace plcsim
