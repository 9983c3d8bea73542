#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/canbus/can_bus.h"
#include "platform/canbus/can_wire.h"

namespace qv::canbus {

namespace {

constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4u;
constexpr std::uint32_t kLinkTypeSocketCan = 227;

struct PcapFileHeader {
    std::uint32_t magic;
    std::uint16_t versionMajor;
    std::uint16_t versionMinor;
    std::int32_t timeZone;
    std::uint32_t sigFigs;
    std::uint32_t snapLength;
    std::uint32_t linkType;
};
static_assert(sizeof(PcapFileHeader) == 24);

struct PcapRecordHeader {
    std::uint32_t seconds;
    std::uint32_t microseconds;
    std::uint32_t capturedLength;
    std::uint32_t originalLength;
};
static_assert(sizeof(PcapRecordHeader) == 16);

}  // namespace

// pcap headers are in the writer's byte order (the magic tells readers which); the SocketCAN
// identifier inside each frame is big-endian, as the link type prescribes.
struct PcapWriter::Impl {
    std::FILE* file = nullptr;
    std::mutex mutex;
};

PcapWriter::PcapWriter(const std::string& path) : impl_(std::make_unique<Impl>()) {
    impl_->file = std::fopen(path.c_str(), "wb");
    if (!impl_->file) {
        std::fprintf(stderr, "canbus: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    PcapFileHeader header{kPcapMagic, 2, 4, 0, 0, sizeof(WireFrame), kLinkTypeSocketCan};
    std::fwrite(&header, sizeof header, 1, impl_->file);
    std::fflush(impl_->file);
}

PcapWriter::~PcapWriter() {
    if (impl_->file) std::fclose(impl_->file);
}

bool PcapWriter::isOpen() const { return impl_->file != nullptr; }

void PcapWriter::write(const CanFrame& frame) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->file) return;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    PcapRecordHeader record{static_cast<std::uint32_t>(micros / 1000000), static_cast<std::uint32_t>(micros % 1000000),
                            sizeof(WireFrame), sizeof(WireFrame)};
    WireFrame wire = toWire(frame, /*bigEndianId=*/true);
    std::fwrite(&record, sizeof record, 1, impl_->file);
    std::fwrite(&wire, sizeof wire, 1, impl_->file);
    // Flushed per frame so a capture stays readable when the recording process is killed.
    std::fflush(impl_->file);
}

}  // namespace qv::canbus
