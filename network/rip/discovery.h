#pragma once
// The discovery datagram: a RIP asks "WhoRU", every machine answers "HereIM" with its address text.
#include <cstddef>
#include <cstdint>
#include <string>

namespace rip {
struct DiscoveryDatagram {
    char magic[8];     // "DARedav"
    char question[8];  // "WhoRU" in a request, "HereIM" in an answer
    char address[48];  // the answer's address text
};
static_assert(sizeof(DiscoveryDatagram) == 64);

constexpr const char* kDiscoveryMagic = "DARedav";
constexpr const char* kDiscoveryQuestion = "WhoRU";
constexpr const char* kDiscoveryAnswer = "HereIM";

// Turns a received request (size bytes in the 64-byte datagram) into the answer in place; false when it
// is no request.
bool AnswerDiscovery(DiscoveryDatagram& datagram, std::size_t size, const std::string& address);
}  // namespace rip
