#pragma once
// Direct CAN on the first IXXAT device, beside the CANopen master, and the node boot-loader download.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Waits of the download; tests shorten them.
struct XatFlashTiming {
    std::chrono::milliseconds settle{5000};        // after "Updating ..." is shown
    std::chrono::milliseconds afterSuccess{5000};  // for the node to start its new firmware
    std::chrono::milliseconds resetReply{3000};
    std::chrono::milliseconds readyEach{10000};     // per message while waiting for "k"
    std::chrono::milliseconds readyOverall{30000};  // a node that chatters without "k" is given up
    std::chrono::milliseconds handshake{2000};
    std::chrono::milliseconds erase{20000};
    std::chrono::milliseconds echo{2000};
    std::chrono::milliseconds sendRetry{2000};     // a full transmit queue is offered the frame this long
};

void XAT_SetFlashTiming(const XatFlashTiming& timing);
XatFlashTiming XAT_GetFlashTiming();

// The longest line the boot loader's length byte can carry, end characters included.
constexpr int kXatMaxLineLength = 127;
// Firmware for a CAN node is small; anything larger is not an image for it.
constexpr std::uintmax_t kXatMaxFileSize = 64u << 20;

// One CAN message of the download.
struct XatMessage {
    std::uint8_t length = 0;
    std::uint8_t data[8] = {};
};
// A line of the file as the boot loader gets it: the length byte and the line's first 7 characters, then
// 8 characters a message, the line ended by CR LF.
using XatLine = std::vector<XatMessage>;

// Reads the S-record text of a download into the lines that go out. Every record is checked here, since the
// node is erased before the first line: false with the reason when the text cannot go out whole.
bool XAT_ReadDownload(std::string_view text, std::vector<XatLine>& lines, std::string& reason);
// The same for a file, which must be a regular file of firmware size.
bool XAT_ReadDownloadFile(const char* file, std::vector<XatLine>& lines, std::string& reason);

std::uint32_t VCI3_Open();
std::uint32_t VCI3_Close();
std::uint32_t VCI3_SetFilter(std::uint32_t identifier);
int VCI3_SendMessage(std::uint32_t identifier, const std::uint8_t* data, std::uint8_t length);
int VCI3_SendByte(std::uint32_t identifier, std::uint8_t byte);
// 0 with the data bytes in out; 1 on time-out or a message that cannot be taken; else the driver status.
std::uint32_t VCI3_RecvMessage(std::uint8_t out[8], std::uint32_t timeoutMs);
int VCI3_FlushRx();
// The driver's text for the last failing call.
const char* VCI3_ErrorText();

// 0 success, 1 the node refused the boot-loader request, -1 any other failure.
int XAT_FlashNode(const char* name, int node, const char* file, bool resetFirst);
int XAT_UpdateNodeFirmware(const char* name, int node, const char* file, bool resetFirst);
