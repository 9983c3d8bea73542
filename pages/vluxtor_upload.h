#pragma once
// Sending an update package to the auxiliary unit: its control port takes the command word "vl_update", the
// length (uint32, little-endian) and the package, and answers one byte.
#include <cstdint>
#include <string>

// The auxiliary unit on the machine's internal network (the data-port adapter is 192.168.77.2 there).
constexpr const char* kVluxtorUnitAddress = "192.168.77.1";
constexpr std::uint16_t kVluxtorControlPort = 9102;
constexpr std::uint32_t kVluxtorConnectSeconds = 3;
constexpr int kVluxtorReplyLimitMs = 3000;
constexpr const char* kVluxtorUpdateWord = "vl_update";

enum class VluxtorUploadResult { Sent, NoConnection, ReadShort, SendFailed, NoReply };

struct VluxtorUpload {
    VluxtorUploadResult result = VluxtorUploadResult::NoConnection;
    std::uint8_t reply = 0;  // the unit's answer when Sent
};

// Sends the file at path (a drive path is mapped) and waits for the reply; every outcome is logged once.
VluxtorUpload SendToVluxtor(const std::string& path, const char* address = kVluxtorUnitAddress,
                            std::uint16_t port = kVluxtorControlPort, int replyLimitMs = kVluxtorReplyLimitMs);
// What the operator is told.
const char* VluxtorUploadText(VluxtorUploadResult result);
