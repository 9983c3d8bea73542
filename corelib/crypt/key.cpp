/*
 * Derives a key and an initialisation vector by hashing whatever material the caller supplies, so
 * input of any accepted length gives 32 and 16 bytes. The public setters funnel into updateKey and
 * updateIV, which reject empty material by throwing and return a reference to the stored buffer,
 * so a later setter changes what an earlier result shows.
 */
#include "corelib/crypt/key.h"

#include "corelib/crypt/crypt_manager.h"
#include "corelib/crypt/key_impl.h"
#include "corelib/exception.h"

namespace qv {

const io::Buffer& pimpl<crypt::Key>::updateKey(const void* bytes, std::uint32_t length, bool replace) {
    if (!bytes || length == 0) QV_THROW("Invalid key");
    CryptoPP::SHA256 sha;
    // With no key yet, mixing gives the same result as setting.
    if (!replace && key.size() > 0) sha.Update(key.data(), key.size());
    sha.Update(static_cast<const CryptoPP::byte*>(bytes), length);
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    sha.Final(digest);
    // The digest is finished before the old key is cleared, so the bytes may point into the key
    // itself.
    key.clear();
    key.assign(digest, sizeof(digest));
    // Both objects were keyed with the old bytes; keeping them would go on using the previous key.
    ctr.reset();
    mac.reset();
    return key;
}

const io::Buffer& pimpl<crypt::Key>::updateIV(const void* bytes, std::uint32_t length) {
    if (!bytes || length == 0) QV_THROW("Invalid iv");
    const crypt::Hash digest = crypt::CryptManager::instance().md5(bytes, static_cast<std::int32_t>(length));
    iv.clear();
    iv.assign(digest.data(), digest.size());
    return iv;
}

}  // namespace qv

namespace qv::crypt {

namespace {
// A negative length becomes 0, which updateKey rejects. A plain cast would turn -1 into 4294967295
// and read far past the data.
std::uint32_t checkedLength(std::int32_t length) { return length > 0 ? static_cast<std::uint32_t>(length) : 0; }
}  // namespace

Key::Key() : impl_(std::make_unique<pimpl<Key>>()) {}

Key::Key(const void* material, std::int32_t length) : Key() { setKey(material, length); }

Key::Key(const std::string& password, const std::string& salt) : Key() { generateKey(password, salt); }

Key::~Key() = default;

const io::Buffer& Key::generateKey(const std::string& password, const std::string& salt) {
    // Checked before joining, since a salt alone would pass updateKey's own test. An empty salt is
    // accepted.
    if (password.empty()) QV_THROW("Invalid password");
    const std::string joined = password + salt;
    return impl_->updateKey(joined.data(), static_cast<std::uint32_t>(joined.size()), true);
}

const io::Buffer& Key::setKey(const void* bytes, std::int32_t length) {
    return impl_->updateKey(bytes, checkedLength(length), true);
}

const io::Buffer& Key::setKey(const io::Buffer& bytes) { return impl_->updateKey(bytes.data(), bytes.size(), true); }

const io::Buffer& Key::mixKey(const void* bytes, std::int32_t length) {
    return impl_->updateKey(bytes, checkedLength(length), false);
}

const io::Buffer& Key::mixKey(const std::string& bytes) {
    return impl_->updateKey(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
}

// The result depends on byte order: on a little-endian machine the value 1 is hashed as 01 00 00
// 00.
const io::Buffer& Key::setIV(std::uint32_t value) { return impl_->updateIV(&value, sizeof(value)); }

const io::Buffer& Key::setIV(const io::Buffer& bytes) { return impl_->updateIV(bytes.data(), bytes.size()); }

const io::Buffer& Key::setIV(const std::string& bytes) {
    return impl_->updateIV(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

const io::Buffer& Key::key() const { return impl_->key; }

const io::Buffer& Key::iv() const { return impl_->iv; }

io::Buffer Key::hmac(const void* data, std::uint32_t length) const {
    // Builds its own HMAC instead of using the record's cached one, so it needs no claim on the
    // busy flag. The result is 20 bytes.
    CryptoPP::HMAC<CryptoPP::SHA1> mac(impl_->key.data(), impl_->key.size());
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    mac.CalculateDigest(digest, static_cast<const CryptoPP::byte*>(data), length);
    io::Buffer result;
    result.assign(digest, sizeof(digest));
    return result;
}

bool Key::operator==(const Key& other) const { return key() == other.key() && iv() == other.iv(); }

}  // namespace qv::crypt
