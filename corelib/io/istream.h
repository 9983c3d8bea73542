#pragma once
// The byte stream every loader, saver and cipher pipeline of the library reads and writes through.
#include <boost/noncopyable.hpp>

#include <cstdint>
#include <string>

#include "corelib/object.h"

namespace qv::io {

class IStream : public Object, private boost::noncopyable {
public:
    // Origins of seek.
    static constexpr std::int32_t kFromStart = 0;
    static constexpr std::int32_t kFromCurrent = 1;
    static constexpr std::int32_t kFromEnd = 2;

    ~IStream() override = default;

    virtual bool isOpen() = 0;
    virtual bool close() = 0;
    virtual std::uint32_t read(void* destination, std::uint32_t count) = 0;
    virtual std::uint32_t write(const void* source, std::uint32_t count) = 0;
    virtual bool seek(std::int64_t offset, std::int32_t origin) = 0;
    virtual std::int64_t tell() = 0;
    virtual std::int64_t size() = 0;
    virtual bool flush() = 0;

    std::uint32_t peek(void* destination, std::uint32_t count);
    std::uint32_t poke(const void* source, std::uint32_t count);
    std::int64_t remaining();
    // One line without its line feed; carriage returns are dropped. False only when no byte came.
    bool readLine(std::string& line);
    bool rewind();
    bool seekEnd();
};

}  // namespace qv::io
