#include "corelib/crypt/crypt_manager.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/files.h>
#include <cryptopp/hex.h>
#include <cryptopp/md4.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <boost/shared_ptr.hpp>

#include <memory>

#include "corelib/crypt/cryptopp_adaptors.h"
#include "corelib/crypt/key.h"
#include "corelib/exception.h"
#include "corelib/io/file.h"

namespace qv::crypt {

namespace {

using CryptoPP::BufferSink;
using CryptoPP::BufferSource;

constexpr std::size_t kCheckSize = CryptoPP::SHA1::DIGESTSIZE;
constexpr std::uint64_t kMaxBuffer = 0xFFFFFFFFu;
constexpr std::uint32_t kRandomTokenBytes = 128;
constexpr std::uint32_t kRsaPublicExponent = 17;
constexpr char kCheckerText[] = "checker";

// Missing bytes with a non-zero length are refused before anything reads them.
bool missing(const void* data, std::uint64_t length) { return !data && length > 0; }

std::unique_ptr<CryptoPP::HashTransformation> newHash(std::int32_t type) {
    switch (type) {
        case kHashMD4: return std::make_unique<CryptoPP::Weak::MD4>();
        case kHashMD5: return std::make_unique<CryptoPP::Weak::MD5>();
        case kHashSHA1: return std::make_unique<CryptoPP::SHA1>();
        case kHashSHA256: return std::make_unique<CryptoPP::SHA256>();
        case kHashSHA512: return std::make_unique<CryptoPP::SHA512>();
        default: return nullptr;
    }
}

// Runs a source over the hash and wraps the digest.
template <class MakeSource>
Hash digestOf(std::int32_t type, MakeSource makeSource) {
    auto algorithm = newHash(type);
    if (!algorithm) return Hash();
    io::Buffer digest;
    makeSource(new CryptoPP::HashFilter(*algorithm, new BufferSink(digest)));
    return Hash(digest, type);
}

using RsaEncryptor = CryptoPP::RSAES_OAEP_SHA_Encryptor;
using RsaDecryptor = CryptoPP::RSAES_OAEP_SHA_Decryptor;
using RsaSigner = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer;
using RsaVerifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier;

// X.509 SubjectPublicKeyInfo or PKCS #8 PrivateKeyInfo, as the key class reads it.
template <class KeyHolder>
void loadKey(KeyHolder& holder, const io::Buffer& der) {
    BufferSource source(der, true);
    holder.AccessKey().Load(source);
}

}  // namespace

CryptManager::CryptManager() {
    // Fails here, at first use, when the system has no random source.
    CryptoPP::AutoSeededRandomPool probe;
}

CryptManager::~CryptManager() = default;

Hash CryptManager::hash(const void* data, std::int32_t length, std::int32_t type) {
    // A negative length or missing bytes would read memory that is not the caller's.
    if (length < 0 || missing(data, static_cast<std::uint64_t>(length))) return Hash();
    return digestOf(type, [&](CryptoPP::BufferedTransformation* filter) {
        CryptoPP::StringSource(static_cast<const CryptoPP::byte*>(data), static_cast<std::size_t>(length), true, filter);
    });
}

Hash CryptManager::md4(const void* data, std::int32_t length) { return hash(data, length, kHashMD4); }
Hash CryptManager::md5(const void* data, std::int32_t length) { return hash(data, length, kHashMD5); }
Hash CryptManager::sha1(const void* data, std::int32_t length) { return hash(data, length, kHashSHA1); }
Hash CryptManager::sha256(const void* data, std::int32_t length) { return hash(data, length, kHashSHA256); }
Hash CryptManager::sha512(const void* data, std::int32_t length) { return hash(data, length, kHashSHA512); }

Hash CryptManager::hashFile(const std::string& path, std::int32_t type) {
    if (!newHash(type)) return Hash();
    auto file = boost::shared_ptr<io::IStream>(new io::File(path, io::File::kRead));
    if (!file->isOpen()) throw CryptoPP::FileStore::OpenErr(path);
    return digestOf(type, [&](CryptoPP::BufferedTransformation* filter) { CryptoPP::StreamSource(file, true, filter); });
}

Hash CryptManager::md4File(const std::string& path) { return hashFile(path, kHashMD4); }
Hash CryptManager::md5File(const std::string& path) { return hashFile(path, kHashMD5); }
Hash CryptManager::sha1File(const std::string& path) { return hashFile(path, kHashSHA1); }
Hash CryptManager::sha256File(const std::string& path) { return hashFile(path, kHashSHA256); }
Hash CryptManager::sha512File(const std::string& path) { return hashFile(path, kHashSHA512); }

void CryptManager::randomBytes(void* destination, std::uint32_t length) {
    if (!destination || length == 0) return;
    CryptoPP::AutoSeededRandomPool pool;
    pool.GenerateBlock(static_cast<CryptoPP::byte*>(destination), length);
}

Hash CryptManager::randomHash(std::int32_t type) {
    if (!newHash(type)) return Hash();
    CryptoPP::byte bytes[kRandomTokenBytes];
    randomBytes(bytes, sizeof(bytes));
    return hash(bytes, sizeof(bytes), type);
}

namespace {
// Runs the bytes through a Crypto++ encoder into text; text stays empty on failure.
template <class Encoder, class... Options>
bool encodeText(const void* data, std::uint32_t length, std::string& text, Options... options) {
    text.clear();
    if (missing(data, length)) return false;
    try {
        CryptoPP::StringSource(static_cast<const CryptoPP::byte*>(data), length, true,
                               new Encoder(new CryptoPP::StringSink(text), options...));
        return true;
    } catch (...) {
        text.clear();
        return false;
    }
}

// Decodes text into output with its cursor at the start; output stays empty on failure.
template <class Decoder>
bool decodeText(const std::string& text, io::Buffer& output) {
    output.clear();
    try {
        CryptoPP::StringSource(text, true, new Decoder(new BufferSink(output)));
        output.rewind();
        return true;
    } catch (...) {
        output.clear();
        return false;
    }
}
}  // namespace

bool CryptManager::base64Encode(const void* data, std::uint32_t length, std::string& text) {
    return encodeText<CryptoPP::Base64Encoder>(data, length, text, false, 72);
}

bool CryptManager::base64Decode(const std::string& text, io::Buffer& output) {
    return decodeText<CryptoPP::Base64Decoder>(text, output);
}

bool CryptManager::hexEncode(const void* data, std::uint32_t length, std::string& text) {
    return encodeText<CryptoPP::HexEncoder>(data, length, text, true, 0, "");
}

bool CryptManager::hexDecode(const std::string& text, io::Buffer& output) {
    return decodeText<CryptoPP::HexDecoder>(text, output);
}

template <class BlockCipher>
bool cipherEncrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck) {
    try {
        const io::Buffer& iv = key.iv();
        if (iv.size() != 0 && iv.size() != BlockCipher::BLOCKSIZE) QV_THROW("Invalid iv length");
        // Without an IV every message would start the same keystream.
        if (iv.size() == 0) QV_THROW("Missing iv");
        // The output buffer holds less than 4 GiB: refuse instead of cutting the input short.
        if (length > kMaxBuffer - (withCheck ? kCheckSize : 0)) QV_THROW("Data too long");
        if (missing(data, length)) QV_THROW("Invalid data");
        typename CryptoPP::CTR_Mode<BlockCipher>::Encryption cipher(key.key().data(), key.key().size(), iv.data());
        output.clear();
        try {
            CryptoPP::StreamTransformationFilter filter(cipher, new BufferSink(output));
            if (withCheck) {
                const io::Buffer check = key.hmac(data, static_cast<std::uint32_t>(length));
                filter.Put(check.data(), check.size());
            }
            filter.Put(static_cast<const CryptoPP::byte*>(data), static_cast<std::size_t>(length));
            filter.MessageEnd();
        } catch (...) {
            output.clear();
            throw;
        }
        return true;
    } catch (...) {
        return false;
    }
}

template <class BlockCipher>
bool cipherDecrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck) {
    try {
        const io::Buffer& iv = key.iv();
        if (iv.size() != 0 && iv.size() != BlockCipher::BLOCKSIZE) QV_THROW("Invalid iv length");
        if (length > kMaxBuffer) QV_THROW("Data too long");
        if (missing(data, length)) QV_THROW("Invalid data");
        // An empty IV still decrypts (all-zero counter), so data written that way stays readable.
        const std::uint8_t zero[BlockCipher::BLOCKSIZE] = {};
        typename CryptoPP::CTR_Mode<BlockCipher>::Decryption cipher(key.key().data(), key.key().size(),
                                                                    iv.size() ? iv.data() : zero);
        output.clear();
        try {
            CryptoPP::StringSource(static_cast<const CryptoPP::byte*>(data), static_cast<std::size_t>(length), true,
                                   new CryptoPP::StreamTransformationFilter(cipher, new BufferSink(output)));
            if (withCheck) {
                io::Buffer check;
                if (output.size()) check.assign(output.data(), std::min<std::uint32_t>(output.size(), kCheckSize));
                output.remove(0, kCheckSize);
                if (check != key.hmac(output.data(), output.size())) {
                    output.clear();
                    return false;
                }
            }
        } catch (...) {
            output.clear();
            throw;
        }
        return true;
    } catch (...) {
        return false;
    }
}

template bool cipherEncrypt<CryptoPP::Rijndael>(const Key&, const void*, std::uint64_t, io::Buffer&, bool);
template bool cipherDecrypt<CryptoPP::Rijndael>(const Key&, const void*, std::uint64_t, io::Buffer&, bool);

bool CryptManager::encrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck) {
    return cipherEncrypt<CryptoPP::Rijndael>(key, data, length, output, withCheck);
}

bool CryptManager::decrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck) {
    return cipherDecrypt<CryptoPP::Rijndael>(key, data, length, output, withCheck);
}

bool CryptManager::rsaGenerateKeys(unsigned bits, io::Buffer& privateKey, io::Buffer& publicKey,
                                   const std::string& seed) {
    privateKey.clear();
    publicKey.clear();
    try {
        CryptoPP::AutoSeededRandomPool pool;
        if (!seed.empty())
            pool.IncorporateEntropy(reinterpret_cast<const CryptoPP::byte*>(seed.data()), seed.size());
        CryptoPP::RSA::PrivateKey key;
        key.Initialize(pool, bits, kRsaPublicExponent);
        BufferSink privateSink(privateKey);
        key.DEREncode(privateSink);
        privateSink.MessageEnd();
        RsaDecryptor decryptor(key);
        RsaEncryptor encryptor(decryptor);
        BufferSink publicSink(publicKey);
        encryptor.GetKey().DEREncode(publicSink);
        publicSink.MessageEnd();
        return true;
    } catch (...) {
        privateKey.clear();
        publicKey.clear();
        return false;
    }
}

namespace {
// Runs the bytes through one RSA operation of the key into output; output stays empty on failure.
template <class Operation, class Filter>
bool rsaRun(const io::Buffer& key, const void* data, std::uint32_t length, io::Buffer& output) {
    try {
        Operation operation;
        loadKey(operation, key);
        output.clear();
        CryptoPP::AutoSeededRandomPool pool;
        CryptoPP::StringSource(static_cast<const CryptoPP::byte*>(data), length, true,
                               new Filter(pool, operation, new BufferSink(output)));
        return true;
    } catch (...) {
        output.clear();
        return false;
    }
}
}  // namespace

bool CryptManager::rsaEncrypt(const io::Buffer& publicKey, const void* data, std::uint32_t length,
                              io::Buffer& output) {
    if (missing(data, length)) return false;
    return rsaRun<RsaEncryptor, CryptoPP::PK_EncryptorFilter>(publicKey, data, length, output);
}

bool CryptManager::rsaDecrypt(const io::Buffer& privateKey, const void* data, std::uint32_t length,
                              io::Buffer& output) {
    if (missing(data, length)) return false;
    return rsaRun<RsaDecryptor, CryptoPP::PK_DecryptorFilter>(privateKey, data, length, output);
}

bool CryptManager::rsaSign(const io::Buffer& privateKey, const void* data, std::uint32_t length,
                           io::Buffer& signature) {
    if (missing(data, length)) return false;
    return rsaRun<RsaSigner, CryptoPP::SignerFilter>(privateKey, data, length, signature);
}

bool CryptManager::rsaVerify(const io::Buffer& publicKey, const void* data, std::uint32_t length,
                             const io::Buffer& signature) {
    if (missing(data, length)) return false;
    try {
        RsaVerifier verifier;
        loadKey(verifier, publicKey);
        if (signature.size() != verifier.SignatureLength()) return false;
        bool verdict = false;
        auto* filter = new CryptoPP::SignatureVerificationFilter(
            verifier, new CryptoPP::ArraySink(reinterpret_cast<CryptoPP::byte*>(&verdict), sizeof(verdict)),
            CryptoPP::SignatureVerificationFilter::SIGNATURE_AT_BEGIN |
                CryptoPP::SignatureVerificationFilter::PUT_RESULT);
        CryptoPP::StringSource source(static_cast<const CryptoPP::byte*>(data), length, false, filter);
        filter->Put(signature.data(), signature.size());
        source.PumpAll();
        return verdict;
    } catch (...) {
        return false;
    }
}

bool CryptManager::rsaCheckKeys(const io::Buffer& privateKey, const io::Buffer& publicKey) {
    io::Buffer signature;
    if (!rsaSign(privateKey, kCheckerText, sizeof(kCheckerText) - 1, signature)) return false;
    return rsaVerify(publicKey, kCheckerText, sizeof(kCheckerText) - 1, signature);
}

}  // namespace qv::crypt
