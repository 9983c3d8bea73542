#include "sim/plc/plc_sim.h"

#include <modbus/modbus.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace plcsim {

namespace {
modbus_t* ctx(void* p) { return static_cast<modbus_t*>(p); }
modbus_mapping_t* map(void* p) { return static_cast<modbus_mapping_t*>(p); }
}  // namespace

PlcSimulator::PlcSimulator(const std::string& address, int port) {
    context_ = modbus_new_tcp(address.c_str(), port);
    mapping_ = modbus_mapping_new(0, 0, kRegisters, 0);
    if (!context_ || !mapping_) return;
    listenSocket_ = modbus_tcp_listen(ctx(context_), 4);
    if (listenSocket_ < 0) return;
    thread_ = std::thread(&PlcSimulator::Run, this);
}

PlcSimulator::~PlcSimulator() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) ::close(c);
    if (listenSocket_ >= 0) ::close(listenSocket_);
    if (mapping_) modbus_mapping_free(map(mapping_));
    if (context_) modbus_free(ctx(context_));
}

void PlcSimulator::SetRegister(int address, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    if (address >= 0 && address < kRegisters) map(mapping_)->tab_registers[address] = value;
}

std::uint16_t PlcSimulator::Register(int address) {
    std::lock_guard lock(mutex_);
    return address >= 0 && address < kRegisters ? map(mapping_)->tab_registers[address] : 0;
}

void PlcSimulator::Schedule(std::chrono::milliseconds after, int address, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    schedule_.push_back({std::chrono::steady_clock::now() + after, address, value});
}

void PlcSimulator::SetException(std::uint8_t function, std::uint8_t code) {
    std::lock_guard lock(mutex_);
    exception_[function] = code;
}

std::vector<Request> PlcSimulator::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void PlcSimulator::ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void PlcSimulator::DropConnections() { drop_ = true; }

void PlcSimulator::Run() {
    while (!stop_) {
        {
            std::lock_guard lock(mutex_);
            auto now = std::chrono::steady_clock::now();
            auto due = std::partition(schedule_.begin(), schedule_.end(), [&](const Change& c) { return c.when > now; });
            for (auto it = due; it != schedule_.end(); ++it)
                if (it->address >= 0 && it->address < kRegisters) map(mapping_)->tab_registers[it->address] = it->value;
            schedule_.erase(due, schedule_.end());
        }
        if (drop_.exchange(false)) {
            for (int c : clients_) ::close(c);
            clients_.clear();
        }
        fd_set read;
        FD_ZERO(&read);
        FD_SET(listenSocket_, &read);
        int highest = listenSocket_;
        for (int c : clients_) {
            FD_SET(c, &read);
            highest = std::max(highest, c);
        }
        timeval wait{0, 10000};
        if (::select(highest + 1, &read, nullptr, nullptr, &wait) <= 0) continue;
        if (FD_ISSET(listenSocket_, &read)) {
            int c = ::accept(listenSocket_, nullptr, nullptr);
            if (c >= 0) clients_.push_back(c);
        }
        for (std::size_t i = 0; i < clients_.size();) {
            int c = clients_[i];
            if (!FD_ISSET(c, &read)) {
                ++i;
                continue;
            }
            modbus_set_socket(ctx(context_), c);
            std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            int n = modbus_receive(ctx(context_), query);
            if (n < 0) {
                ::close(c);
                clients_.erase(clients_.begin() + static_cast<long>(i));
                continue;
            }
            if (n > 0) {
                Request r;
                r.when = std::chrono::steady_clock::now();
                r.transaction = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
                r.unit = query[6];
                r.function = query[7];
                if (n >= 12) {
                    r.start = static_cast<std::uint16_t>(query[8] << 8 | query[9]);
                    r.count = static_cast<std::uint16_t>(query[10] << 8 | query[11]);
                }
                if (r.function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS)
                    for (int w = 0; w < r.count && 13 + 2 * w + 1 < n; ++w)
                        r.values.push_back(static_cast<std::uint16_t>(query[13 + 2 * w] << 8 | query[14 + 2 * w]));
                std::lock_guard lock(mutex_);
                requests_.push_back(r);
                if (exception_[r.function])
                    modbus_reply_exception(ctx(context_), query, exception_[r.function]);
                else
                    modbus_reply(ctx(context_), query, n, map(mapping_));
            }
            ++i;
        }
    }
}

}  // namespace plcsim
