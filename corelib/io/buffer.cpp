/*
 * Keeps a heap block of bytes that grows on demand, with a cursor that reads and writes move.
 * Writing goes through reserveAhead() to reserve(), the one place that allocates; the
 * length-prefixed items are built on those raw writes, and strings, wide strings and nested
 * buffers on the items. The code relies on position_ <= size_ <= capacity_ throughout, so a
 * difference such as size_ - position_ cannot wrap. A failed allocation empties the buffer through
 * fail(), and the caller learns of it from a false or short result.
 */
#include "corelib/io/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "corelib/crypt/crypt_manager.h"
#include "corelib/exception.h"
#include "corelib/io/file.h"
#include "corelib/text.h"

namespace qv::io {

namespace {
constexpr std::uint32_t kMaxSize = 0xFFFFFFFFu;
// Escape value of the two-byte length: 65534 is the largest count stored short, and 65535 itself
// already takes the long form.
constexpr std::uint16_t kLongLength = 0xFFFF;
}  // namespace

// Zero is raised to 1 because reserve() divides by step_. Reading granularity_ to set step_ works
// because the class declares granularity_ first.
Buffer::Buffer(std::uint32_t granularity)
    : granularity_(granularity > 1 ? granularity : 1), step_(granularity_) {}

// Copies content and cursor, but neither spare capacity nor the grown step. If the allocation
// fails, the copy is empty with its cursor at 0.
Buffer::Buffer(const Buffer& other) : Object(), granularity_(other.granularity_), step_(other.granularity_) {
    if (other.size_ && assign(other.data_, other.size_) == other.size_) position_ = other.position_;
}

// Copy and swap: the temporary ends up with the old block and frees it on return. The granularity
// is taken over too.
Buffer& Buffer::operator=(const Buffer& other) {
    if (this == &other) return *this;
    Buffer copy(other);
    swap(copy);
    return *this;
}

Buffer::~Buffer() { std::free(data_); }

bool Buffer::operator==(const Buffer& other) const { return equals(other.data_, other.size_); }

// Only the bytes count; cursor, capacity and granularity may differ. The zero case keeps a null
// data_ away from memcmp.
bool Buffer::equals(const void* bytes, std::uint32_t count) const {
    if (count != size_) return false;
    return count == 0 || std::memcmp(data_, bytes, count) == 0;
}

void Buffer::swap(Buffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(position_, other.position_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(granularity_, other.granularity_);
    std::swap(step_, other.step_);
}

std::uint8_t& Buffer::operator[](std::uint32_t position) {
    if (position >= size_) QV_THROW("Invalid buffer position");
    return data_[position];
}

const std::uint8_t& Buffer::operator[](std::uint32_t position) const {
    if (position >= size_) QV_THROW("Invalid buffer position");
    return data_[position];
}

// Returns to the unallocated state; only the granularity survives, and the step starts over from
// it.
void Buffer::fail() {
    std::free(data_);
    data_ = nullptr;
    position_ = size_ = capacity_ = 0;
    step_ = granularity_;
}

// Makes size_ at least n, not just the capacity. Within the capacity nothing is cleared, so bytes
// uncovered there keep what they last held. Beyond it the capacity grows by whole steps: with
// granularity 1024 and an empty buffer, n = 1500 takes 2 steps, giving capacity 2048 and step
// 2048; n = 2049 then takes 1 step, giving 4096.
bool Buffer::reserve(std::uint32_t n) {
    if (n <= capacity_) {
        size_ = std::max(size_, n);
        return true;
    }
    // Whole steps in 64 bits, so neither the capacity nor the step wraps.
    const std::uint64_t steps = (static_cast<std::uint64_t>(n) - capacity_ + step_ - 1) / step_;
    const std::uint64_t wanted = std::min<std::uint64_t>(capacity_ + steps * step_, kMaxSize);
    const auto capacity = static_cast<std::uint32_t>(wanted);
    const bool fresh = data_ == nullptr;
    void* grown = fresh ? std::calloc(capacity, 1) : std::realloc(data_, capacity);
    // A failed realloc leaves the old block allocated, so fail() has to free it. The former
    // content is gone after this.
    if (!grown) {
        fail();
        return false;
    }
    data_ = static_cast<std::uint8_t*>(grown);
    // Bytes past the old end are never left as whatever the heap held (calloc cleared fresh ones).
    if (!fresh && capacity > capacity_) std::memset(data_ + capacity_, 0, capacity - capacity_);
    capacity_ = capacity;
    // Doubling keeps reallocations rare under many small writes. The step stops at kMaxSize, since
    // wrapping to 0 would break the division above.
    step_ = step_ > kMaxSize / 2 ? kMaxSize : step_ * 2;
    size_ = n;
    return true;
}

// Compares by subtraction because position_ + n could wrap in 32 bits. A refusal here leaves the
// content alone, unlike a failed allocation in reserve().
bool Buffer::reserveAhead(std::uint32_t n) {
    if (n > kMaxSize - position_) return false;
    return reserve(position_ + n);
}

void Buffer::clear() { fail(); }

// Keeps the block and the grown step, so refilling needs no new allocation up to the old capacity;
// clear() gives both up.
void Buffer::reset() {
    size_ = 0;
    position_ = 0;
}

// The old block is freed before the copy, so bytes must not point into this buffer.
std::uint32_t Buffer::assign(const void* bytes, std::uint32_t count) {
    clear();
    if (count == 0) return 0;
    if (!reserve(count)) return 0;
    std::memcpy(data_, bytes, count);
    position_ = 0;
    return count;
}

// Writes at the end and puts the cursor back. If growing failed, data_ is null and the cursor has
// to stay at 0 instead.
std::uint32_t Buffer::append(const void* bytes, std::uint32_t count) {
    const std::uint32_t at = position_;
    seekEnd();
    const std::uint32_t n = write(bytes, count);
    if (data_) position_ = at;
    return n;
}

std::uint32_t Buffer::append(const Buffer& other) {
    // Growing may move the block while the source pointer still refers to the old place, so
    // appending to itself goes through a copy.
    if (&other == this) {
        Buffer copy(other);
        return append(copy.data_, copy.size_);
    }
    return append(other.data_, other.size_);
}

// The count is cut to what lies after offset. The cursor keeps pointing at the same byte, or moves
// to offset if its byte was removed: taking 3 bytes at offset 2 turns cursor 7 into 4, and cursor
// 4 into 2.
bool Buffer::remove(std::uint32_t offset, std::uint32_t count) {
    if (offset > size_) return false;
    count = std::min(count, size_ - offset);
    if (count == 0) return true;
    std::memmove(data_ + offset, data_ + offset + count, size_ - offset - count);
    size_ -= count;
    if (position_ > offset + count)
        position_ -= count;
    else if (position_ > offset)
        position_ = offset;
    return true;
}

// Drops the bytes before the cursor and moves the rest to the front. The capacity stays, so a
// buffer used as a queue can reuse its block.
bool Buffer::discardConsumed() {
    const std::uint32_t n = std::min(size_, position_);
    if (n == 0) return true;
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
    position_ = 0;
    return true;
}

const std::uint8_t* Buffer::find(const std::string& pattern, const std::uint8_t* start) const {
    return memory::findBytes(data_, size_, pattern.data(), static_cast<std::uint32_t>(pattern.size()), start);
}

const std::uint8_t* Buffer::find(const void* pattern, std::uint32_t length, const std::uint8_t* start) const {
    return memory::findBytes(data_, size_, pattern, length, start);
}

memory::Block Buffer::toBlock(std::uint32_t maximum) const {
    return memory::Block(data_, std::min(maximum, size_), false);
}

// The end itself is a valid target. Without a block this fails even for 0, and so do rewind() and
// seekEnd() on a buffer that has not been filled yet.
bool Buffer::seek(std::uint32_t offset) {
    if (!data_ || offset > size_) return false;
    position_ = offset;
    return true;
}

bool Buffer::setCursor(const std::uint8_t* where) {
    if (!data_ || where < data_ || where > data_ + size_) return false;
    position_ = static_cast<std::uint32_t>(where - data_);
    return true;
}

bool Buffer::skip(std::uint32_t n) {
    if (n > size_ - position_) return false;
    return seek(position_ + n);
}

bool Buffer::rewind() { return seek(0); }

bool Buffer::seekEnd() { return seek(size_); }

std::uint32_t Buffer::write(const void* bytes, std::uint32_t count) {
    if (count == 0) return 0;
    if (!reserveAhead(count)) return 0;
    std::memcpy(data_ + position_, bytes, count);
    position_ += count;
    return count;
}

// Like write(), but the cursor stays. It still extends size_ when the bytes reach past the end.
std::uint32_t Buffer::poke(const void* bytes, std::uint32_t count) {
    if (count == 0) return 0;
    if (!reserveAhead(count)) return 0;
    std::memcpy(data_ + position_, bytes, count);
    return count;
}

std::uint32_t Buffer::read(void* destination, std::uint32_t count) {
    const std::uint32_t n = peek(destination, count);
    position_ += n;
    return n;
}

// Gives fewer bytes than asked near the end, and 0 at it; callers detect the end by comparing
// counts.
std::uint32_t Buffer::peek(void* destination, std::uint32_t count) const {
    const std::uint32_t n = std::min(count, size_ - position_);
    if (n) std::memcpy(destination, data_ + position_, n);
    return n;
}

// 300 is stored as 2C 01; 70000 (0x11170) as FF FF 70 11 01 00.
bool Buffer::writeLength(std::uint32_t count) {
    if (count < kLongLength) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
        return write(bytes, 2) == 2;
    }
    const std::uint8_t marker[2] = {0xFF, 0xFF};
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                                   static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
    // Both results are combined so that a successful second write cannot hide a failed marker.
    const bool first = write(marker, 2) == 2;
    return write(bytes, 4) == 4 && first;
}

// Bytes already taken stay consumed on failure, so a caller that wants to retry must save
// position() first.
bool Buffer::readLength(std::uint32_t& count) {
    std::uint8_t bytes[4];
    if (read(bytes, 2) < 2) return false;
    count = bytes[0] | (bytes[1] << 8);
    if (count != kLongLength) return true;
    if (read(bytes, 4) < 4) return false;
    // The top byte is made unsigned before the shift, because a value from 0x80 up would otherwise
    // reach the sign bit of int.
    count = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    return true;
}

bool Buffer::writeItem(const void* bytes, std::uint32_t count) {
    if (!writeLength(count)) return false;
    return count == 0 || write(bytes, count) == count;
}

bool Buffer::readItem(std::string& bytes) {
    std::uint32_t count = 0;
    if (!readLength(count)) return false;
    // Checks the stored length against the bytes really present before copying, so a damaged
    // prefix can neither read past the end nor cause a huge allocation.
    if (count > size_ - position_) return false;
    bytes.assign(reinterpret_cast<const char*>(data_ + position_), count);
    position_ += count;
    return true;
}

bool Buffer::write(const std::string& text) {
    // Tested before the cast below, which would silently cut a longer size to 32 bits.
    if (text.size() > kMaxSize) return false;
    return writeItem(text.data(), static_cast<std::uint32_t>(text.size()));
}

bool Buffer::read(std::string& text) {
    text.clear();
    return readItem(text);
}

bool Buffer::write(const std::wstring& text) { return write(text::wide_to_utf8(text)); }

bool Buffer::read(std::wstring& text) {
    text.clear();
    std::string bytes;
    if (!readItem(bytes)) return false;
    text = text::utf8_to_wide(bytes);
    return true;
}

bool Buffer::write(const Buffer& item) {
    // Writing a buffer into itself needs a copy: the prefix alone may move the block and changes
    // the size.
    if (&item == this) return write(Buffer(item));
    return writeItem(item.data_, item.size_);
}

// The item is copied out before the target is touched, so a failed read leaves it as it was.
bool Buffer::read(Buffer& item) {
    std::string bytes;
    if (!readItem(bytes)) return false;
    if (bytes.empty()) {
        item.clear();
        return true;
    }
    return item.assign(bytes.data(), static_cast<std::uint32_t>(bytes.size())) == bytes.size();
}

bool Buffer::load(const std::string& path) {
    auto file = boost::shared_ptr<IStream>(new File(path, File::kRead));
    if (!file->isOpen()) return false;
    return load(file);
}

bool Buffer::load(const std::wstring& path) {
    auto file = boost::shared_ptr<IStream>(new File());
    if (!static_cast<File&>(*file).open(path, File::kRead)) return false;
    return load(file);
}

// Takes what lies between the stream's current position and its end, not the whole stream. The old
// content is gone even when loading fails.
bool Buffer::load(const boost::shared_ptr<IStream>& stream) {
    clear();
    if (!stream) return false;
    const std::int64_t n = stream->size() - stream->tell();
    // A buffer holds less than 4 GiB: refuse rather than keep a truncated copy.
    if (n < 0 || n > kMaxSize) return false;
    if (n == 0) return true;
    const auto count = static_cast<std::uint32_t>(n);
    if (!reserve(count)) return false;
    // After a short read the result is false while size() still shows the full count.
    const bool ok = stream->read(data_, count) == count;
    position_ = 0;
    return ok;
}

bool Buffer::save(const std::string& path) const {
    auto file = boost::shared_ptr<IStream>(new File(path, File::kWrite));
    if (!file->isOpen()) return false;
    return save(file);
}

bool Buffer::save(const std::wstring& path) const {
    auto file = boost::shared_ptr<IStream>(new File());
    if (!static_cast<File&>(*file).open(path, File::kWrite)) return false;
    return save(file);
}

// Writes from the start whatever the cursor says. An empty buffer succeeds without touching the
// stream.
bool Buffer::save(const boost::shared_ptr<IStream>& stream) const {
    if (!stream) return false;
    if (size_ == 0) return true;
    return stream->write(data_, size_) == size_;
}

std::string Buffer::toBase64() const {
    std::string text;
    crypt::CryptManager::instance().base64Encode(data_, size_, text);
    return text;
}

std::string Buffer::toHex() const {
    std::string text;
    crypt::CryptManager::instance().hexEncode(data_, size_, text);
    return text;
}

bool Buffer::fromBase64(const std::string& text) { return crypt::CryptManager::instance().base64Decode(text, *this); }

bool Buffer::fromHex(const std::string& text) { return crypt::CryptManager::instance().hexDecode(text, *this); }

}  // namespace qv::io
