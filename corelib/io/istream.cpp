/*
 * Builds convenience calls on the virtual read, write, seek and tell of a concrete stream. Peeking
 * and poking move the position and then seek back, so they need a seekable stream.
 */
#include "corelib/io/istream.h"

namespace qv::io {

std::uint32_t IStream::peek(void* destination, std::uint32_t count) {
    const std::int64_t at = tell();
    const std::uint32_t n = read(destination, count);
    if (n > 0) seek(at, kFromStart);
    return n;
}

std::uint32_t IStream::poke(const void* source, std::uint32_t count) {
    const std::int64_t at = tell();
    const std::uint32_t n = write(source, count);
    if (n > 0) seek(at, kFromStart);
    return n;
}

std::int64_t IStream::remaining() { return size() - tell(); }

// "a\r\nb" yields "a", then "b", then false; an empty line yields true with empty text.
bool IStream::readLine(std::string& line) {
    line.clear();
    char c;
    if (read(&c, 1) != 1) return false;
    do {
        if (c == '\n') break;
        if (c != '\r') line.push_back(c);
    } while (read(&c, 1) == 1);
    return true;
}

bool IStream::rewind() { return seek(0, kFromStart); }

bool IStream::seekEnd() { return seek(0, kFromEnd); }

}  // namespace qv::io
