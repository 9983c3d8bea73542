#pragma once
// A symmetric key: 32 bytes derived by SHA-256, and an initialisation vector derived by MD5.
#include <boost/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "corelib/io/buffer.h"
#include "corelib/object.h"

namespace qv {
template <class T>
class pimpl;
}

namespace qv::crypt {

class Key;
template <class BlockCipher>
bool cipherEncrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck);
template <class BlockCipher>
bool cipherDecrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck);

class Key : public Object, private boost::noncopyable {
public:
    Key();
    Key(const void* material, std::int32_t length);
    Key(const std::string& password, const std::string& salt);
    ~Key() override;

    // Key = SHA-256 of the password's bytes followed by the salt's.
    const io::Buffer& generateKey(const std::string& password, const std::string& salt);
    const io::Buffer& setKey(const void* bytes, std::int32_t length);
    const io::Buffer& setKey(const io::Buffer& bytes);
    // Key = SHA-256 of the current key followed by the bytes.
    const io::Buffer& mixKey(const void* bytes, std::int32_t length);
    const io::Buffer& mixKey(const std::string& bytes);
    // IV = MD5 of the bytes; the 32-bit form takes its four bytes in memory order.
    const io::Buffer& setIV(std::uint32_t value);
    const io::Buffer& setIV(const io::Buffer& bytes);
    const io::Buffer& setIV(const std::string& bytes);

    const io::Buffer& key() const;
    const io::Buffer& iv() const;
    io::Buffer hmac(const void* data, std::uint32_t length) const;

    bool operator==(const Key& other) const;
    bool operator!=(const Key& other) const { return !(*this == other); }

private:
    // The cipher keeps its keyed state in the key's record.
    template <class BlockCipher>
    friend bool cipherEncrypt(const Key&, const void*, std::uint64_t, io::Buffer&, bool);
    template <class BlockCipher>
    friend bool cipherDecrypt(const Key&, const void*, std::uint64_t, io::Buffer&, bool);

    std::unique_ptr<pimpl<Key>> impl_;
};

}  // namespace qv::crypt
