/*
 * Stores a digest together with the number of its algorithm, in a private record that each hash
 * owns alone. Copies duplicate the record, and the text decoders go through set() once decoding
 * has succeeded.
 */
#include "corelib/crypt/hash.h"

namespace qv::crypt {

struct Hash::Record {
    // Room for the longest digest (SHA-512) in one small allocation.
    io::Buffer digest{64};
    std::int32_t type = kHashNone;
};

Hash::Hash() : record_(std::make_unique<Record>()) {}

Hash::Hash(const io::Buffer& digest, std::int32_t type) : record_(std::make_unique<Record>()) { set(digest, type); }

Hash::Hash(const void* digest, std::uint32_t size, std::int32_t type) : record_(std::make_unique<Record>()) {
    record_->digest.assign(digest, size);
    record_->type = type;
}

// Copies the bytes, not the pointer. Declaring this constructor also suppresses the implicit move,
// so moving from a hash copies it and record_ is not left null.
Hash::Hash(const Hash& other) : Object(), record_(std::make_unique<Record>(*other.record_)) {}

Hash& Hash::operator=(const Hash& other) {
    if (this != &other) *record_ = *other.record_;
    return *this;
}

// Defined here because unique_ptr needs the complete Record to delete it.
Hash::~Hash() = default;

// Equal bytes under different types compare unequal.
bool Hash::operator==(const Hash& other) const {
    return record_->type == other.record_->type && record_->digest == other.record_->digest;
}

void Hash::set(const io::Buffer& digest, std::int32_t type) {
    record_->digest = digest;
    record_->type = type;
}

void Hash::clear() {
    record_->digest.clear();
    record_->type = kHashNone;
}

bool Hash::isEmpty() const { return record_->digest.size() == 0; }

// Does not check that the size suits the type: five bytes marked kHashSHA1 count as valid.
bool Hash::isValid() const { return record_->type != kHashNone && !isEmpty(); }

std::int32_t Hash::type() const { return record_->type; }

const io::Buffer& Hash::buffer() const { return record_->digest; }

const std::uint8_t* Hash::data() const { return record_->digest.data(); }

std::uint32_t Hash::size() const { return record_->digest.size(); }

std::string Hash::toBase64() const { return record_->digest.toBase64(); }

std::string Hash::toHex() const { return record_->digest.toHex(); }

bool Hash::fromBase64(const std::string& text, std::int32_t type) {
    // Decoding into a local buffer keeps a failed attempt away from the record.
    io::Buffer digest;
    if (!digest.fromBase64(text)) return false;
    set(digest, type);
    return true;
}

bool Hash::fromHex(const std::string& text, std::int32_t type) {
    io::Buffer digest;
    if (!digest.fromHex(text)) return false;
    set(digest, type);
    return true;
}

}  // namespace qv::crypt
