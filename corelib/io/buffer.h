/*
 * Declares a buffer that owns one block from the C heap and hands out raw pointers into it. Any
 * call that may grow, clear or assign the buffer can invalidate those pointers, so fetch data() or
 * cursor() again afterwards. The read and write overloads differ in format: those taking a pointer
 * and a count move raw bytes, while those taking a string or Buffer add or expect a length prefix.
 * Items carry no type mark, so they must be read back in the order and kinds they were written.
 */
#pragma once
// Growable byte buffer with a cursor; also the library's small length-prefixed serialiser.
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "corelib/memory/block.h"
#include "corelib/object.h"

namespace qv::io {

class IStream;

class Buffer : public Object {
public:
    static constexpr std::uint32_t kDefaultGranularity = 1024;

    explicit Buffer(std::uint32_t granularity = kDefaultGranularity);
    Buffer(const Buffer& other);
    Buffer& operator=(const Buffer& other);
    ~Buffer() override;

    bool operator==(const Buffer& other) const;
    bool operator!=(const Buffer& other) const { return !(*this == other); }
    bool equals(const void* bytes, std::uint32_t count) const;
    void swap(Buffer& other) noexcept;
    // Checked: a position at or past the size throws "Invalid buffer position".
    std::uint8_t& operator[](std::uint32_t position);
    const std::uint8_t& operator[](std::uint32_t position) const;

    // Null until something is allocated. The pointer is writable even through a const buffer.
    std::uint8_t* data() const { return data_; }
    // At the end this points one past the last byte, so check remaining() before reading through
    // it.
    std::uint8_t* cursor() const { return data_ ? data_ + position_ : nullptr; }
    std::uint32_t size() const { return size_; }
    std::uint32_t capacity() const { return capacity_; }
    std::uint32_t granularity() const { return granularity_; }
    std::uint32_t position() const { return position_; }
    std::uint32_t remaining() const { return size_ - position_; }
    bool empty() const { return size_ == 0; }

    // Unlike the reserve of standard containers, this raises size() as well, so data() can be
    // filled directly afterwards.
    bool reserve(std::uint32_t n);
    // Makes room for n bytes from the cursor on, without moving it.
    bool reserveAhead(std::uint32_t n);
    void clear();
    void reset();
    std::uint32_t assign(const void* bytes, std::uint32_t count);
    std::uint32_t append(const void* bytes, std::uint32_t count);
    std::uint32_t append(const Buffer& other);
    bool remove(std::uint32_t offset, std::uint32_t count);
    bool discardConsumed();
    const std::uint8_t* find(const std::string& pattern, const std::uint8_t* start = nullptr) const;
    const std::uint8_t* find(const void* pattern, std::uint32_t length, const std::uint8_t* start = nullptr) const;
    memory::Block toBlock(std::uint32_t maximum = 0xFFFFFFFFu) const;

    bool seek(std::uint32_t offset);
    // Takes a pointer into this buffer's block, such as a result of find(), and turns it into an
    // offset.
    bool setCursor(const std::uint8_t* where);
    bool skip(std::uint32_t n);
    bool rewind();
    bool seekEnd();

    std::uint32_t write(const void* bytes, std::uint32_t count);
    std::uint32_t poke(const void* bytes, std::uint32_t count);
    std::uint32_t read(void* destination, std::uint32_t count);
    std::uint32_t peek(void* destination, std::uint32_t count) const;

    // Length-prefixed items: a count below 0xFFFF as two bytes, else FF FF and four bytes (little-endian).
    bool writeLength(std::uint32_t count);
    bool readLength(std::uint32_t& count);
    bool write(const std::string& text);
    bool read(std::string& text);
    bool write(const std::wstring& text);  // stored as UTF-8
    bool read(std::wstring& text);
    bool write(const Buffer& item);
    bool read(Buffer& item);

    bool load(const std::string& path);
    bool load(const std::wstring& path);
    bool load(const boost::shared_ptr<IStream>& stream);
    bool save(const std::string& path) const;
    bool save(const std::wstring& path) const;
    bool save(const boost::shared_ptr<IStream>& stream) const;

    // Text forms of the content, start to size.
    std::string toBase64() const;
    std::string toHex() const;
    bool fromBase64(const std::string& text);
    bool fromHex(const std::string& text);

private:
    bool writeItem(const void* bytes, std::uint32_t count);
    bool readItem(std::string& bytes);
    void fail();

    std::uint8_t* data_ = nullptr;
    // Offset of the next byte to read or write, at most size_.
    std::uint32_t position_ = 0;
    std::uint32_t size_ = 0;
    // Bytes allocated, at least size_; 0 goes with a null data_.
    std::uint32_t capacity_ = 0;
    std::uint32_t granularity_ = 1;
    // Size of the next growth step: starts at granularity_ and doubles with each reallocation.
    std::uint32_t step_ = 1;
};

}  // namespace qv::io
