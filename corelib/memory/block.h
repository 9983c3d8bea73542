#pragma once
// A view of a byte range that may own its memory.
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "corelib/object.h"

namespace qv::io {
class IStream;
}

namespace qv::memory {

class Block : public Object {
public:
    Block() = default;
    // An owned range must come from the system heap (malloc); the block frees it.
    Block(const void* data, std::uint32_t size, bool owned);
    // Copies are views that do not own the bytes, but keep an owner's memory alive while they exist.
    Block(const Block& other);
    Block& operator=(const Block& other);
    ~Block() override;

    void assign(const void* data, std::uint32_t size, bool owned);
    void release();
    // Gives up the range without freeing it; the caller now owns it.
    void detach();

    bool operator==(const Block& other) const;
    bool operator!=(const Block& other) const { return !(*this == other); }
    bool equals(const void* bytes, std::uint32_t count) const;

    const std::uint8_t* data() const { return data_; }
    const std::uint8_t* cursor() const { return data_ ? data_ + position_ : nullptr; }
    std::uint32_t size() const { return size_; }
    std::uint32_t position() const { return position_; }
    bool owned() const { return owned_; }

    // Throws "Invalid buffer position" at or past the size.
    std::uint8_t getAt(std::uint32_t position) const;
    const std::uint8_t* find(const std::string& pattern, const std::uint8_t* start = nullptr) const;
    const std::uint8_t* find(const void* pattern, std::uint32_t length, const std::uint8_t* start = nullptr) const;

    std::uint32_t read(void* destination, std::uint32_t count);
    std::uint32_t peek(void* destination, std::uint32_t count) const;
    bool seek(std::uint32_t offset);
    bool setCursor(const std::uint8_t* where);
    bool skip(std::uint32_t n);
    bool rewind();
    bool seekEnd();

    bool load(const std::string& path);
    bool load(const boost::shared_ptr<io::IStream>& stream);
    bool save(const std::string& path) const;
    bool save(const boost::shared_ptr<io::IStream>& stream) const;

private:
    struct Storage;

    const std::uint8_t* data_ = nullptr;
    std::uint32_t position_ = 0;
    std::uint32_t size_ = 0;
    bool owned_ = false;
    std::shared_ptr<Storage> storage_;  // set for owned memory, shared by its copies
};

// First occurrence of pattern in [start, end), or null.
const std::uint8_t* findBytes(const std::uint8_t* data, std::uint32_t size, const void* pattern,
                              std::uint32_t length, const std::uint8_t* start);

}  // namespace qv::memory
