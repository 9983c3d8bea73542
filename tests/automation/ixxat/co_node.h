/*
 * Runs a simulated CANopen node on its own thread, so that a test can drive a master against it.
 * The thread takes frames from the port, changes the node's state or its objects, and sends the
 * answers and heartbeats. The test's thread looks in through the accessors: the two maps are
 * shared under mutex_, the flags, state and counters are atomic. The port may fail to open, so
 * isOpen() has to be checked before anything is sent.
 */
#pragma once
// A small CANopen node for the master's tests: NMT, an expedited SDO server over a map of objects, boot-up,
// heartbeat producer from 0x1017, guarding replies, PDOs both ways and emergency messages.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/canbus/can_bus.h"

namespace xattest {

class CoNode {
public:
    using Clock = std::chrono::steady_clock;

    CoNode(const std::string& bus, int id) : id_(id), port_(qv::canbus::openPort(bus)) {
        // Written before the thread starts, so no lock is needed here.
        objects_[{0x1000, 0}] = 0x00020191;
        if (port_) thread_ = std::thread([this] { run(); });
    }
    ~CoNode() {
        // The order matters: the loop must see stop_ before it is joined, and the join must come
        // before the members it uses are destroyed.
        stop_ = true;
        if (port_) port_->close();
        if (thread_.joinable()) thread_.join();
    }
    bool isOpen() const { return port_ != nullptr; }

    // Stops every answer and heartbeat: the node is gone from the line.
    void silence() { silent_ = true; }
    std::uint8_t state() const { return state_; }
    std::uint32_t object(std::uint16_t index, std::uint8_t sub) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find({index, sub});
        // 0xFFFFFFFF stands for a missing object but can also be a stored value; hasObject() tells
        // the two apart.
        return it == objects_.end() ? 0xFFFFFFFF : it->second;
    }
    bool hasObject(std::uint16_t index, std::uint8_t sub) {
        std::lock_guard lock(mutex_);
        return objects_.count({index, sub}) != 0;
    }
    // The last value received on a PDO COB-id (the master's output).
    std::vector<std::uint64_t> received(std::uint16_t cobId) {
        std::lock_guard lock(mutex_);
        // Returns a copy of every value in order of arrival, and an empty list for an identifier
        // not seen yet.
        return received_[cobId];
    }
    int guardRequests() const { return guardRequests_; }
    int nmtResets() const { return nmtResets_; }

    // Sends from the caller's thread, even after silence(). The value goes out in the host's byte
    // order.
    void sendPdo(std::uint16_t cobId, std::uint64_t value) {
        qv::canbus::CanFrame f;
        f.id = cobId;
        f.length = 8;
        std::memcpy(f.data, &value, 8);
        port_->send(f);
    }
    void sendEmergency(std::uint16_t code, std::uint8_t reg, const std::uint8_t data[5]) {
        qv::canbus::CanFrame f;
        f.id = 0x80 + id_;
        f.length = 8;
        // The code travels low byte first: 0x8130 becomes 30 81.
        f.data[0] = code & 0xFF;
        f.data[1] = code >> 8;
        f.data[2] = reg;
        std::memcpy(f.data + 3, data, 5);
        port_->send(f);
    }

private:
    void send(std::uint32_t id, std::initializer_list<std::uint8_t> bytes) {
        qv::canbus::CanFrame f;
        f.id = id;
        f.length = static_cast<std::uint8_t>(bytes.size());
        // f.data takes at most eight bytes, so callers must keep the list within that.
        std::copy(bytes.begin(), bytes.end(), f.data);
        port_->send(f);
    }

    void run() {
        // Already due at the start, so the first heartbeat follows as soon as 0x1017 becomes
        // nonzero.
        auto nextHeartbeat = Clock::now();
        while (!stop_) {
            // The short wait bounds how late a heartbeat or a stop is noticed. A silent node still
            // takes frames off the port, but drops them unrecorded.
            auto frame = port_->receive(std::chrono::milliseconds(5));
            if (silent_) continue;
            if (frame) onFrame(*frame);
            std::uint32_t period;
            {
                // onFrame() takes the same non-recursive mutex, so this lock must not be held
                // around that call.
                std::lock_guard lock(mutex_);
                period = objects_.count({0x1017, 0}) ? objects_[{0x1017, 0}] : 0;
            }
            if (period && Clock::now() >= nextHeartbeat) {
                send(0x700 + id_, {state_.load()});
                nextHeartbeat = Clock::now() + std::chrono::milliseconds(period);
            }
        }
    }

    void onFrame(const qv::canbus::CanFrame& f) {
        if (f.id == 0 && f.length >= 2 && (f.data[1] == 0 || f.data[1] == id_)) {
            switch (f.data[0]) {
                case 0x01: state_ = 0x05; break;
                case 0x02: state_ = 0x04; break;
                case 0x80: state_ = 0x7F; break;
                case 0x81:
                case 0x82:
                    // Both resets answer with the boot-up message, a single zero byte. Objects
                    // written earlier keep their values.
                    ++nmtResets_;
                    state_ = 0x7F;
                    send(0x700 + id_, {0x00});
                    break;
            }
        } else if (f.id == 0x700u + id_ && f.remote) {
            ++guardRequests_;
            // The top bit alternates between replies: an operational node answers 0x05, 0x85,
            // 0x05.
            send(0x700 + id_, {static_cast<std::uint8_t>(toggle_ | state_)});
            toggle_ ^= 0x80;
        } else if (f.id == 0x600u + id_ && f.length == 8) {
            std::uint16_t index = f.data[1] | f.data[2] << 8;
            std::uint8_t sub = f.data[3];
            std::uint8_t cmd = f.data[0];
            std::lock_guard lock(mutex_);
            if ((cmd & 0xE0) == 0x20 && (cmd & 0x02)) {
                // Bits 2 and 3 count the unused bytes when bit 0 is set: 0x2B gives 4 - 2 = 2
                // bytes, 0x2F gives one.
                int n = (cmd & 0x01) ? 4 - ((cmd >> 2) & 3) : 4;
                std::uint32_t v = 0;
                std::memcpy(&v, f.data + 4, n);
                objects_[{index, sub}] = v;
                send(0x580 + id_, {0x60, f.data[1], f.data[2], sub, 0, 0, 0, 0});
            } else if (cmd == 0x40) {
                auto it = objects_.find({index, sub});
                if (it == objects_.end()) {
                    // Abort code 0x06020000, object does not exist, low byte first.
                    send(0x580 + id_, {0x80, f.data[1], f.data[2], sub, 0x00, 0x00, 0x02, 0x06});
                } else {
                    std::uint32_t v = it->second;
                    // Always a four-byte answer, whatever size was written.
                    send(0x580 + id_, {0x43, f.data[1], f.data[2], sub, static_cast<std::uint8_t>(v),
                                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                                       static_cast<std::uint8_t>(v >> 24)});
                }
            }
        } else if (f.id >= 0x200 && f.id < 0x580 && !f.remote) {
            std::uint64_t v = 0;
            // v holds eight bytes, so the frame length must not exceed that; a shorter frame
            // leaves the rest zero.
            std::memcpy(&v, f.data, f.length);
            std::lock_guard lock(mutex_);
            received_[static_cast<std::uint16_t>(f.id)].push_back(v);
        }
    }

    const int id_;
    std::unique_ptr<qv::canbus::CanPort> port_;
    // Guards objects_ and received_.
    std::mutex mutex_;
    std::map<std::pair<std::uint16_t, std::uint8_t>, std::uint32_t> objects_;
    std::map<std::uint16_t, std::vector<std::uint64_t>> received_;
    std::atomic<std::uint8_t> state_{0x7F};
    // Touched only by the node's thread, hence not atomic.
    std::uint8_t toggle_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> guardRequests_{0};
    std::atomic<int> nmtResets_{0};
    std::thread thread_;
};

}  // namespace xattest
