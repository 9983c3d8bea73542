/*
 * Hosts a boot loader on a CAN port. One thread receives frames and feeds them, together with the
 * passing of time, to the loader, whose answers leave through the send callback during those
 * calls. Construction opens the port, creates the loader and only then starts the thread; callers
 * read results as copies under the mutex the thread also takes. A separate function turns a memory
 * map into an S-record file.
 */
#include "sim/bootloader/boot_node.h"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

namespace qv::sim {

namespace {
constexpr auto kTick = std::chrono::milliseconds(5);
constexpr std::size_t kBytesPerLine = 32;
}  // namespace

BootNode::BootNode(const std::string& busName, BootSettings settings) : port_(canbus::openPort(busName)) {
    if (!port_) return;
    loader_ = std::make_unique<BootLoader>(settings, [this](const canbus::CanFrame& frame) { port_->send(frame); });
    // No lock is needed yet, because the thread that shares the loader starts only after this.
    if (settings.startInBootLoader) loader_->enter();
    thread_ = std::thread([this] { run(); });
}

BootNode::~BootNode() { stop(); }

void BootNode::stop() {
    if (!port_) return;
    stopping_ = true;
    port_->close();
    if (thread_.joinable()) thread_.join();
}

void BootNode::run() {
    while (!stopping_) {
        // The wait stays outside the lock so readers are not held up; the 5 ms limit keeps timed
        // work going on a quiet bus.
        auto frame = port_->receive(kTick);
        std::lock_guard lock(mutex_);
        if (frame) loader_->onFrame(*frame);
        loader_->onTick();
    }
}

BootState BootNode::state() const {
    // Needs an open node: without a port no loader exists.
    std::lock_guard lock(mutex_);
    return loader_->state();
}

std::map<std::uint32_t, std::uint8_t> BootNode::memory() const {
    std::lock_guard lock(mutex_);
    return loader_->memory();
}

std::optional<std::uint32_t> BootNode::startAddress() const {
    std::lock_guard lock(mutex_);
    return loader_->startAddress();
}

int BootNode::transfersDone() const {
    std::lock_guard lock(mutex_);
    return loader_->transfersDone();
}

int BootNode::resetRequests() const {
    std::lock_guard lock(mutex_);
    return loader_->resetRequests();
}

int BootNode::streamErrors() const {
    std::lock_guard lock(mutex_);
    return loader_->streamErrors();
}

bool writeSrecFile(const std::string& path, const std::map<std::uint32_t, std::uint8_t>& memory, int addressBytes,
                   std::uint32_t startAddress) {
    // Widths 2, 3 and 4 give data types 1, 2 and 3, and end types 9, 8 and 7.
    char dataType = static_cast<char>('0' + addressBytes - 1);
    char endType = static_cast<char>('0' + 11 - addressBytes);
    auto record = [&](char type, std::uint32_t address, const std::vector<std::uint8_t>& data) {
        // The count covers address, data and checksum: 2 + 32 + 1 = 35, written as 23 in hex.
        auto count = static_cast<std::uint8_t>(addressBytes + data.size() + 1);
        std::string line = fmt::format("S{}{:02X}", type, count);
        std::uint8_t sum = count;
        for (int i = addressBytes - 1; i >= 0; --i) {
            auto b = static_cast<std::uint8_t>(address >> (8 * i));
            line += fmt::format("{:02X}", b);
            sum = static_cast<std::uint8_t>(sum + b);
        }
        for (auto b : data) {
            line += fmt::format("{:02X}", b);
            sum = static_cast<std::uint8_t>(sum + b);
        }
        return line + fmt::format("{:02X}\n", static_cast<std::uint8_t>(~sum));
    };
    std::string text;
    std::vector<std::uint8_t> run;
    std::uint32_t runStart = 0;
    auto flush = [&] {
        if (!run.empty()) text += record(dataType, runStart, run);
        run.clear();
    };
    for (const auto& [address, byte] : memory) {
        // A gap in the addresses or a full 32 bytes ends the record.
        if (!run.empty() && (address != runStart + run.size() || run.size() == kBytesPerLine)) flush();
        if (run.empty()) runStart = address;
        run.push_back(byte);
    }
    flush();
    text += record(endType, startAddress, {});
    std::string temporary = path + ".tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the expression, so the file is closed even after a short write.
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace qv::sim
