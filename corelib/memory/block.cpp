/*
 * Implements a byte range with a read position, over memory that is either borrowed or held
 * through a reference-counted Storage. assign sets the range, release empties it, and load fills a
 * malloc buffer and hands it to assign as owned. Copies share the Storage but keep their own
 * position, so reading one does not move another. read, seek, setCursor and skip keep position_ at
 * or below size_, which lets peek and skip subtract the two without wrapping.
 */
#include "corelib/memory/block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "corelib/exception.h"
#include "corelib/io/file.h"
#include "corelib/utils/format.h"

namespace qv::memory {

// Owned memory; freed when the owner and every copy of it are gone, unless detached.
struct Block::Storage {
    void* bytes = nullptr;
    // Cleared by detach. The flag lives in the shared Storage, so after a detach no copy frees the
    // bytes either.
    bool armed = true;
    ~Storage() {
        if (armed) std::free(bytes);
    }
};

Block::Block(const void* data, std::uint32_t size, bool owned) { assign(data, size, owned); }

// owned() is false on a copy, yet the shared storage_ means a copy that outlives the owner is the
// one whose release frees the bytes.
Block::Block(const Block& other)
    : Object(),
      data_(other.data_),
      position_(other.position_),
      size_(other.size_),
      owned_(false),
      storage_(other.storage_) {}

Block& Block::operator=(const Block& other) {
    if (this == &other) return *this;
    // Take the other's keep-alive first: it may be this block's own storage.
    std::shared_ptr<Storage> keep = other.storage_;
    release();
    data_ = other.data_;
    position_ = other.position_;
    size_ = other.size_;
    owned_ = false;
    storage_ = std::move(keep);
    return *this;
}

Block::~Block() { release(); }

void Block::assign(const void* data, std::uint32_t size, bool owned) {
    if (data == data_ && storage_) {
        // Re-assigning our own range must not free it under us.
        size_ = size;
        position_ = 0;
        return;
    }
    release();
    data_ = static_cast<const std::uint8_t*>(data);
    size_ = size;
    position_ = 0;
    // A null range is never marked owned, so no Storage is made for it.
    owned_ = owned && data;
    if (owned_) {
        storage_ = std::make_shared<Storage>();
        storage_->bytes = const_cast<void*>(data);
    }
}

void Block::release() {
    storage_.reset();
    data_ = nullptr;
    position_ = 0;
    size_ = 0;
    owned_ = false;
}

void Block::detach() {
    if (storage_) storage_->armed = false;
    release();
}

bool Block::operator==(const Block& other) const { return equals(other.data_, other.size_); }

bool Block::equals(const void* bytes, std::uint32_t count) const {
    if (count != size_) return false;
    // The zero test comes first so that memcmp is not handed the null data_ of an empty block.
    return count == 0 || std::memcmp(data_, bytes, count) == 0;
}

std::uint8_t Block::getAt(std::uint32_t position) const {
    if (position >= size_) QV_THROW("Invalid buffer position");
    return data_[position];
}

const std::uint8_t* findBytes(const std::uint8_t* data, std::uint32_t size, const void* pattern,
                              std::uint32_t length, const std::uint8_t* start) {
    if (!data) return nullptr;
    if (!start) start = data;
    const std::uint8_t* end = data + size;
    if (start < data || start >= end) return nullptr;
    // Only the part from start onward is searched: with size 10 and start at data + 4, left is 6.
    const auto left = static_cast<std::uint32_t>(end - start);
    const std::uint8_t* hit =
        utils::search_bytes(start, left, std::string_view(static_cast<const char*>(pattern), length));
    // search_bytes reports a miss as the end of the range; callers get null instead.
    return hit == end ? nullptr : hit;
}

const std::uint8_t* Block::find(const std::string& pattern, const std::uint8_t* start) const {
    return findBytes(data_, size_, pattern.data(), static_cast<std::uint32_t>(pattern.size()), start);
}

const std::uint8_t* Block::find(const void* pattern, std::uint32_t length, const std::uint8_t* start) const {
    return findBytes(data_, size_, pattern, length, start);
}

std::uint32_t Block::read(void* destination, std::uint32_t count) {
    const std::uint32_t n = peek(destination, count);
    position_ += n;
    return n;
}

std::uint32_t Block::peek(void* destination, std::uint32_t count) const {
    // Reads are cut to what remains: with size 10 and position 8, a request for 5 yields 2, and at
    // the end it yields 0.
    const std::uint32_t n = std::min(count, size_ - position_);
    if (n) std::memcpy(destination, data_ + position_, n);
    return n;
}

bool Block::seek(std::uint32_t offset) {
    if (!data_ || offset > size_) return false;
    position_ = offset;
    return true;
}

bool Block::setCursor(const std::uint8_t* where) {
    // One past the last byte is accepted, the same place seekEnd moves to.
    if (!data_ || where < data_ || where > data_ + size_) return false;
    position_ = static_cast<std::uint32_t>(where - data_);
    return true;
}

bool Block::skip(std::uint32_t n) {
    // Compared against the remainder because position_ + n can wrap: from position 8, n =
    // 0xFFFFFFFF would land on 7 and pass the check in seek.
    if (n > size_ - position_) return false;
    return seek(position_ + n);
}

bool Block::rewind() { return seek(0); }

bool Block::seekEnd() { return seek(size_); }

bool Block::load(const std::string& path) {
    auto file = boost::shared_ptr<io::IStream>(new io::File(path, io::File::kRead));
    // A file that does not open leaves the current range untouched, whereas the stream overload
    // drops it first, so a failure there leaves the block empty.
    if (!file->isOpen()) return false;
    return load(file);
}

bool Block::load(const boost::shared_ptr<io::IStream>& stream) {
    release();
    if (!stream) return false;
    const std::int64_t n = stream->size() - stream->tell();
    // A range holds less than 4 GiB: refuse rather than keep a truncated copy.
    if (n < 0 || n > 0xFFFFFFFFll) return false;
    // Having nothing left to read counts as success and leaves an empty block with null data.
    if (n == 0) return true;
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(n)));
    if (!bytes) return false;
    if (stream->read(bytes, static_cast<std::uint32_t>(n)) != static_cast<std::uint32_t>(n)) {
        std::free(bytes);
        return false;
    }
    // From here the Storage made by assign frees the buffer; until this call each failing path has
    // to free it itself.
    assign(bytes, static_cast<std::uint32_t>(n), true);
    return true;
}

bool Block::save(const std::string& path) const {
    auto file = boost::shared_ptr<io::IStream>(new io::File(path, io::File::kWrite));
    if (!file->isOpen()) return false;
    return save(file);
}

bool Block::save(const boost::shared_ptr<io::IStream>& stream) const {
    if (!stream) return false;
    // An empty block succeeds without any write to the stream.
    if (size_ == 0) return true;
    return stream->write(data_, size_) == size_;
}

}  // namespace qv::memory
