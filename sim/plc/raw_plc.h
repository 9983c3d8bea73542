#pragma once
// A hand-made Modbus-TCP peer for what a real server never sends: it answers requests plainly (registers of
// zeros, writes echoed) unless silenced, and sends any bytes it is given as they are.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plcsim {

class RawPlc {
public:
    RawPlc(const std::string& address, int port);
    ~RawPlc();
    RawPlc(const RawPlc&) = delete;
    RawPlc& operator=(const RawPlc&) = delete;

    bool Listening() const { return listenSocket_ >= 0; }
    bool Connected() const { return client_.load() >= 0; }
    // No answers while silent; the requests are still taken.
    void SetSilent(bool silent) { silent_ = silent; }
    // Sends the bytes to the connected client; false without one.
    bool Inject(const std::vector<std::uint8_t>& bytes);
    // Requests taken so far, each as its bytes.
    std::vector<std::vector<std::uint8_t>> Requests();

private:
    void Run();
    bool answer(const std::vector<std::uint8_t>& request);

    int listenSocket_ = -1;
    std::atomic<int> client_{-1};
    std::atomic<bool> silent_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // one writer at a time on the client socket, and the request list
    std::vector<std::vector<std::uint8_t>> requests_;
    std::thread thread_;
};

}  // namespace plcsim
