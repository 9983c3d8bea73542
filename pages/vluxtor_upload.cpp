/*
 * Delivers a package file over one socket connection and reports the outcome as a result code,
 * which VluxtorUploadText turns into operator text. The steps run strictly in order: connect, read
 * the file, send word, length and data, then wait for one byte. Each failure after connecting
 * disconnects before returning.
 */
#include "pages/vluxtor_upload.h"

#include <array>
#include <cstring>
#include <vector>

#include "frameworklib/core/net/qvfsocket.h"
#include "pages/package_file.h"
#include "pages/page_helpers.h"

namespace {

// The command word travels in a field of this fixed size; the word must fit, since the copy below
// has no bound of its own.
constexpr std::size_t kCommandWordSize = 16;

}  // namespace

const char* VluxtorUploadText(VluxtorUploadResult result) {
    switch (result) {
        case VluxtorUploadResult::Sent: return "Package sent.";
        case VluxtorUploadResult::NoConnection: return "No connection to the Vluxtor unit!";
        case VluxtorUploadResult::ReadShort: return "The package could not be read!";
        case VluxtorUploadResult::SendFailed: return "Sending the package failed!";
        case VluxtorUploadResult::NoReply: return "The Vluxtor unit did not answer!";
    }
    return "";
}

VluxtorUpload SendToVluxtor(const std::string& path, const char* address, std::uint16_t port, int replyLimitMs) {
    VluxtorUpload out;
    QVFsocket socket;
    if (!socket.Connect("Vluxtor", address, port, kVluxtorConnectSeconds, false)) {
        out.result = VluxtorUploadResult::NoConnection;
        PageLog("Vluxtor: no connection to %s:%u", address, port);
        return out;
    }
    std::vector<char> bytes;
    // The whole file is in memory before the first byte goes out, so a read failure never leaves
    // the unit with half a package.
    if (!ReadPackage(path, bytes)) {
        out.result = VluxtorUploadResult::ReadShort;
        PageLog("Vluxtor: %s could not be read whole, nothing sent", path.c_str());
        socket.Disconnect();
        return out;
    }
    // Zero-filled first, so the nine letters of "vl_update" are followed by seven zero bytes.
    std::array<char, kCommandWordSize> word{};
    std::memcpy(word.data(), kVluxtorUpdateWord, std::strlen(kVluxtorUpdateWord));
    const auto length = static_cast<std::uint32_t>(bytes.size());
    // Built by shifts so the order does not depend on the host: a length of 0x00012345 goes out as
    // 45 23 01 00.
    const std::array<char, 4> lengthBytes = {static_cast<char>(length & 0xFF), static_cast<char>(length >> 8 & 0xFF),
                                             static_cast<char>(length >> 16 & 0xFF),
                                             static_cast<char>(length >> 24 & 0xFF)};
    // The chain stops at the first short send. An empty package skips the data step and still
    // counts as sent.
    const bool sent = socket.SendAll(word.data(), static_cast<int>(word.size())) == static_cast<int>(word.size()) &&
                      socket.SendAll(lengthBytes.data(), 4) == 4 &&
                      (bytes.empty() || socket.SendAll(bytes.data(), static_cast<int>(bytes.size())) ==
                                            static_cast<int>(bytes.size()));
    if (!sent) {
        out.result = VluxtorUploadResult::SendFailed;
        PageLog("Vluxtor: sending %s failed", path.c_str());
        socket.Disconnect();
        return out;
    }
    socket.SetReceiveTimeout(replyLimitMs);
    std::uint8_t reply = 0;
    // Any byte received counts as Sent; its value is passed on in reply and not judged here.
    if (socket.Receive(&reply, 1, true) != 1) {
        out.result = VluxtorUploadResult::NoReply;
        PageLog("Vluxtor: no reply to %s within %d ms", path.c_str(), replyLimitMs);
    } else {
        out.result = VluxtorUploadResult::Sent;
        out.reply = reply;
        PageLog("Vluxtor: %s sent (%u bytes), reply %u", path.c_str(), length, reply);
    }
    socket.Disconnect();
    return out;
}
