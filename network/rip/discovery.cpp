/*
 * Recognises a discovery request by its two text fields and rewrites the same datagram into the
 * answer, leaving the magic in place.
 */
#include "network/rip/discovery.h"

#include <algorithm>
#include <cstring>

namespace rip {
namespace {
// The zero-terminated text of a field equals text only when its zero lies inside the field.
bool fieldIs(const char* field, std::size_t fieldSize, std::size_t received, const char* text) {
    const std::size_t length = std::strlen(text);
    return received > length && length < fieldSize && std::memcmp(field, text, length + 1) == 0;
}
}  // namespace

bool AnswerDiscovery(DiscoveryDatagram& d, std::size_t size, const std::string& address) {
    // Only bytes really received count: 14 bytes leave 6 for the question, just enough for "WhoRU"
    // and its zero, while 13 leave 5 and are refused.
    const std::size_t questionBytes = size > offsetof(DiscoveryDatagram, question) ? size - offsetof(DiscoveryDatagram, question) : 0;
    if (!fieldIs(d.magic, sizeof d.magic, size, kDiscoveryMagic) ||
        !fieldIs(d.question, sizeof d.question, questionBytes, kDiscoveryQuestion))
        return false;
    std::memcpy(d.question, kDiscoveryAnswer, std::strlen(kDiscoveryAnswer) + 1);
    // A longer address is cut to 47 characters to leave room for the zero.
    const std::size_t n = std::min(address.size(), sizeof d.address - 1);
    std::memcpy(d.address, address.data(), n);
    d.address[n] = '\0';
    return true;
}
}  // namespace rip
