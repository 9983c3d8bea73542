#pragma once
// Digests, codecs, random bytes, the symmetric cipher and RSA, all computed with Crypto++.
#include <cstdint>
#include <string>

#include "corelib/crypt/hash.h"
#include "corelib/io/buffer.h"
#include "corelib/singleton.h"

namespace CryptoPP {
class Rijndael;
}

namespace qv::crypt {

class Key;

class CryptManager : public Singleton<CryptManager>::Static {
public:
    Hash hash(const void* data, std::int32_t length, std::int32_t type);
    Hash md4(const void* data, std::int32_t length);
    Hash md5(const void* data, std::int32_t length);
    Hash sha1(const void* data, std::int32_t length);
    Hash sha256(const void* data, std::int32_t length);
    Hash sha512(const void* data, std::int32_t length);

    // A file that cannot be opened throws the cipher library's file-open error.
    Hash hashFile(const std::string& path, std::int32_t type);
    Hash md4File(const std::string& path);
    Hash md5File(const std::string& path);
    Hash sha1File(const std::string& path);
    Hash sha256File(const std::string& path);
    Hash sha512File(const std::string& path);

    void randomBytes(void* destination, std::uint32_t length);
    Hash randomHash(std::int32_t type);

    bool base64Encode(const void* data, std::uint32_t length, std::string& text);
    bool base64Decode(const std::string& text, io::Buffer& output);
    bool hexEncode(const void* data, std::uint32_t length, std::string& text);
    bool hexDecode(const std::string& text, io::Buffer& output);

    // AES-256 in counter mode; with the check value an encrypted HMAC-SHA-1 of the plaintext leads.
    bool encrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck);
    bool decrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck);

    // Keys are DER: X.509 SubjectPublicKeyInfo and PKCS #8 PrivateKeyInfo. OAEP with SHA-1 and
    // PKCS #1 v1.5 signatures with SHA-1.
    bool rsaGenerateKeys(unsigned bits, io::Buffer& privateKey, io::Buffer& publicKey, const std::string& seed);
    bool rsaEncrypt(const io::Buffer& publicKey, const void* data, std::uint32_t length, io::Buffer& output);
    bool rsaDecrypt(const io::Buffer& privateKey, const void* data, std::uint32_t length, io::Buffer& output);
    bool rsaSign(const io::Buffer& privateKey, const void* data, std::uint32_t length, io::Buffer& signature);
    bool rsaVerify(const io::Buffer& publicKey, const void* data, std::uint32_t length, const io::Buffer& signature);
    bool rsaCheckKeys(const io::Buffer& privateKey, const io::Buffer& publicKey);

protected:
    CryptManager();
    ~CryptManager() override;
};

// The symmetric cipher over a block cipher in counter mode (used with CryptoPP::Rijndael, i.e. AES).
// Encryption needs a key with an IV: a fixed all-zero counter would repeat the keystream.
template <class BlockCipher>
bool cipherEncrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck);
template <class BlockCipher>
bool cipherDecrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck);

extern template bool cipherEncrypt<CryptoPP::Rijndael>(const Key&, const void*, std::uint64_t, io::Buffer&, bool);
extern template bool cipherDecrypt<CryptoPP::Rijndael>(const Key&, const void*, std::uint64_t, io::Buffer&, bool);

}  // namespace qv::crypt
