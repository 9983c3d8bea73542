/*
 * Hashes memory and files, converts to and from base64 and hex, encrypts with AES in counter mode,
 * and makes, uses and checks RSA keys, all through Crypto++. The hash calls meet in digestOf, the
 * text codecs in encodeText and decodeText, the AES calls in cipherEncrypt and cipherDecrypt.
 * Codecs, ciphers and RSA calls report failure as false; hashing returns an empty Hash for bad
 * arguments, and hashing a file throws when it cannot be opened or read. Calls share state through
 * the cipher and MAC kept in a key's record, which one CipherLease at a time may use.
 */
#include "corelib/crypt/crypt_manager.h"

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
#include <type_traits>
#include <vector>

#include "corelib/crypt/cryptopp_adaptors.h"
#include "corelib/crypt/key.h"
#include "corelib/crypt/key_impl.h"
#include "corelib/exception.h"
#include "corelib/io/file.h"

namespace qv::crypt {

namespace {

using CryptoPP::BufferSink;
using CryptoPP::BufferSource;

// 20 bytes, the length of an HMAC-SHA-1 value. An encrypted message with a check is this much
// longer than its plain text.
constexpr std::size_t kCheckSize = CryptoPP::SHA1::DIGESTSIZE;
// The largest length that survives the narrowing to 32 bits in prepareOutput.
constexpr std::uint64_t kMaxBuffer = 0xFFFFFFFFu;
constexpr std::uint32_t kRandomTokenBytes = 128;
constexpr std::uint32_t kRsaPublicExponent = 17;
constexpr char kCheckerText[] = "checker";
constexpr std::uint32_t kFileChunk = 65536;
// RSAES-OAEP with SHA-1 pads into the modulus less one bit: two digests and two bytes must fit.
constexpr unsigned kOaepMinimumModulusBytes = 2 * CryptoPP::SHA1::DIGESTSIZE + 2;

// Missing bytes with a non-zero length are refused before anything reads them.
bool missing(const void* data, std::uint64_t length) { return !data && length > 0; }

// Compares a range, so a new type has to be numbered between the two ends and also needs its own
// case in digestOf.
bool knownHash(std::int32_t type) { return type >= kHashMD4 && type <= kHashSHA512; }

// The digest of the bytes that feed passes to its update function, as a Hash of the type.
template <class Feed>
Hash digestOf(std::int32_t type, Feed feed) {
    // Takes the algorithm by value, so each digest starts from a fresh state. A feed that returns
    // false yields an empty Hash, and the partial digest is dropped.
    auto run = [&](auto algorithm) {
        if (!feed([&](const void* bytes, std::size_t count) {
                algorithm.Update(static_cast<const CryptoPP::byte*>(bytes), count);
            }))
            return Hash();
        // Sized at compile time by the algorithm, for instance 16 bytes for MD5 and 64 for
        // SHA-512.
        CryptoPP::byte digest[decltype(algorithm)::DIGESTSIZE];
        algorithm.Final(digest);
        return Hash(digest, sizeof(digest), type);
    };
    switch (type) {
        case kHashMD4: return run(CryptoPP::Weak::MD4());
        case kHashMD5: return run(CryptoPP::Weak::MD5());
        case kHashSHA1: return run(CryptoPP::SHA1());
        case kHashSHA256: return run(CryptoPP::SHA256());
        case kHashSHA512: return run(CryptoPP::SHA512());
        // An unknown type ends here without the feed being called.
        default: return Hash();
    }
}

using RsaEncryptor = CryptoPP::RSAES_OAEP_SHA_Encryptor;
using RsaDecryptor = CryptoPP::RSAES_OAEP_SHA_Decryptor;
using RsaSigner = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer;
using RsaVerifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier;

// X.509 SubjectPublicKeyInfo or PKCS #8 PrivateKeyInfo, as the key class reads it.
template <class KeyHolder>
void loadKey(KeyHolder& holder, const io::Buffer& der) {
    BufferSource source(der, true);
    // Bytes that are no valid key make Load throw; rsaRun and rsaVerify catch that and return
    // false.
    holder.AccessKey().Load(source);
}

}  // namespace

CryptManager::CryptManager() {
    // Fails here, at first use, when the system has no random source.
    CryptoPP::AutoSeededRandomPool probe;
}

CryptManager::~CryptManager() = default;

// A null pointer with length zero is valid input and gives the digest of the empty message, which
// is not the same as the empty Hash returned for a refused call.
Hash CryptManager::hash(const void* data, std::int32_t length, std::int32_t type) {
    // A negative length or missing bytes would read memory that is not the caller's.
    if (length < 0 || missing(data, static_cast<std::uint64_t>(length))) return Hash();
    return digestOf(type, [&](auto update) {
        update(data, static_cast<std::size_t>(length));
        return true;
    });
}

Hash CryptManager::md4(const void* data, std::int32_t length) { return hash(data, length, kHashMD4); }
Hash CryptManager::md5(const void* data, std::int32_t length) { return hash(data, length, kHashMD5); }
Hash CryptManager::sha1(const void* data, std::int32_t length) { return hash(data, length, kHashSHA1); }
Hash CryptManager::sha256(const void* data, std::int32_t length) { return hash(data, length, kHashSHA256); }
Hash CryptManager::sha512(const void* data, std::int32_t length) { return hash(data, length, kHashSHA512); }

Hash CryptManager::hashFile(const std::string& path, std::int32_t type) {
    // Turned away before the file is opened, so an unknown type gives an empty Hash even for a
    // path that does not exist.
    if (!knownHash(type)) return Hash();
    io::File file(path, io::File::kRead);
    if (!file.isOpen()) throw CryptoPP::FileStore::OpenErr(path);
    // Read to the end whatever size the system reports: procfs files say 0, pipes have none.
    return digestOf(type, [&](auto update) {
        std::vector<std::uint8_t> chunk(kFileChunk);
        for (;;) {
            const std::uint32_t got = file.read(chunk.data(), kFileChunk);
            if (got) update(chunk.data(), got);
            // A full chunk says nothing about the end, so reading goes on. A file of 150,000 bytes
            // comes as 65,536, 65,536 and 18,928; one of exactly 65,536 needs a second read that
            // returns zero.
            if (got == kFileChunk) continue;
            // A short read that is no end (a folder, an I/O error) is a failure, never the digest of what came.
            if (!file.eof()) throw CryptoPP::FileStore::ReadErr();
            return true;
        }
    });
}

Hash CryptManager::md4File(const std::string& path) { return hashFile(path, kHashMD4); }
Hash CryptManager::md5File(const std::string& path) { return hashFile(path, kHashMD5); }
Hash CryptManager::sha1File(const std::string& path) { return hashFile(path, kHashSHA1); }
Hash CryptManager::sha256File(const std::string& path) { return hashFile(path, kHashSHA256); }
Hash CryptManager::sha512File(const std::string& path) { return hashFile(path, kHashSHA512); }

// A null destination or zero length leaves everything untouched. The pool is created and seeded
// from the system on each call, so threads share no generator state.
void CryptManager::randomBytes(void* destination, std::uint32_t length) {
    if (!destination || length == 0) return;
    CryptoPP::AutoSeededRandomPool pool;
    pool.GenerateBlock(static_cast<CryptoPP::byte*>(destination), length);
}

Hash CryptManager::randomHash(std::int32_t type) {
    if (!knownHash(type)) return Hash();
    CryptoPP::byte bytes[kRandomTokenBytes];
    randomBytes(bytes, sizeof(bytes));
    // The result is the digest of 128 random bytes, so its length follows the type: 20 bytes for
    // SHA-1, 32 for SHA-256.
    return hash(bytes, sizeof(bytes), type);
}

namespace {
// Runs the bytes through a Crypto++ encoder into text; text stays empty on failure.
template <class Encoder, class... Options>
bool encodeText(const void* data, std::uint32_t length, std::string& text, Options... options) {
    text.clear();
    if (missing(data, length)) return false;
    try {
        // The source pumps everything inside its constructor, including the end of message that
        // makes the encoder write its last group. It owns the encoder, and the encoder owns the
        // sink, so nothing is deleted here.
        CryptoPP::StringSource(static_cast<const CryptoPP::byte*>(data), length, true,
                               new Encoder(new CryptoPP::StringSink(text), options...));
        return true;
    } catch (...) {
        // Part of the text may have been written before the exception.
        text.clear();
        return false;
    }
}

// Decodes text into output with its cursor at the start; output stays empty on failure.
template <class Decoder>
bool decodeText(const std::string& text, io::Buffer& output) {
    output.clear();
    try {
        // Crypto++ decoders skip characters outside their alphabet, so line breaks in the text do
        // no harm. For the same reason true does not prove that the text was well formed.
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
    // False turns line breaks off, so the 72 has no effect and the text is a single line. Three
    // bytes become four characters: abc gives YWJj.
    return encodeText<CryptoPP::Base64Encoder>(data, length, text, false, 72);
}

bool CryptManager::base64Decode(const std::string& text, io::Buffer& output) {
    return decodeText<CryptoPP::Base64Decoder>(text, output);
}

bool CryptManager::hexEncode(const void* data, std::uint32_t length, std::string& text) {
    // Upper-case digits with no grouping, two for each byte: 0x0F gives 0F.
    return encodeText<CryptoPP::HexEncoder>(data, length, text, true, 0, "");
}

bool CryptManager::hexDecode(const std::string& text, io::Buffer& output) {
    return decodeText<CryptoPP::HexDecoder>(text, output);
}

namespace {

using KeyRecord = pimpl<Key>;

// The counter-mode cipher and the check-value MAC of a key, positioned at the start of a message: the
// key's kept ones when nobody else uses them, else fresh ones for this call.
template <class BlockCipher>
class CipherLease {
public:
    using Ctr = typename CryptoPP::CTR_Mode<BlockCipher>::Encryption;

    // The key's kept cipher saves setting up the key schedule for each message. A caller that
    // finds it taken does not wait but builds its own from the same key and IV, so both produce
    // the same keystream.
    explicit CipherLease(KeyRecord& record) : record_(record) {
        const std::uint8_t zero[BlockCipher::BLOCKSIZE] = {};
        // Has to point at a full block, because the cipher reads 16 bytes from it. Both callers
        // have checked that the IV is either empty or exactly one block long.
        const std::uint8_t* iv = record.iv.size() ? record.iv.data() : zero;
        // The record keeps a cipher of this one type, so any other block cipher goes straight to
        // an object of its own.
        if constexpr (std::is_same_v<BlockCipher, CryptoPP::Rijndael>) {
            // The call returns the old value, so false means this lease has just taken the kept
            // objects. The acquire pairs with the release in the destructor and makes the previous
            // user's changes visible.
            if (!record.busy.test_and_set(std::memory_order_acquire)) {
                kept_ = true;
                if (!record.ctr) {
                    // Kept only once keyed: an empty key throws here and leaves nothing half set up.
                    auto fresh = std::make_unique<Ctr>(record.key.data(), record.key.size(), iv);
                    record.ctr = std::move(fresh);
                } else {
                    // Puts the counter back to its start. Without it the keystream would go on
                    // where the previous message stopped, and the result could not be decrypted
                    // separately.
                    record.ctr->Resynchronize(iv, BlockCipher::BLOCKSIZE);
                }
                cipher_ = record.ctr.get();
                return;
            }
        }
        own_ = std::make_unique<Ctr>(record.key.data(), record.key.size(), iv);
        cipher_ = own_.get();
    }
    ~CipherLease() {
        // A lease working on its own objects must leave the flag alone, since it belongs to
        // whoever holds the kept ones.
        if (kept_) record_.busy.clear(std::memory_order_release);
    }
    // A copy would clear the flag a second time, perhaps while another call is using the kept
    // cipher.
    CipherLease(const CipherLease&) = delete;
    CipherLease& operator=(const CipherLease&) = delete;

    // The cipher moves along its keystream with each ProcessData, so the order and lengths of the
    // calls are part of the message format.
    CryptoPP::SymmetricCipher& cipher() { return *cipher_; }

    // HMAC-SHA-1 keyed with the key bytes.
    void check(const void* data, std::size_t length, std::uint8_t (&digest)[kCheckSize]) {
        KeyRecord::Mac* mac = nullptr;
        if (kept_) {
            // Made at the first message with a check; keys used without one do not pay for it. The
            // busy flag covers the MAC as well as the cipher.
            if (!record_.mac) record_.mac = std::make_unique<KeyRecord::Mac>(record_.key.data(), record_.key.size());
            mac = record_.mac.get();
        } else {
            ownMac_ = std::make_unique<KeyRecord::Mac>(record_.key.data(), record_.key.size());
            mac = ownMac_.get();
        }
        // Finishing a digest puts the MAC back to its keyed start, so the kept object is ready for
        // the next message.
        mac->CalculateDigest(digest, static_cast<const CryptoPP::byte*>(data), length);
    }

private:
    KeyRecord& record_;
    bool kept_ = false;
    CryptoPP::SymmetricCipher* cipher_ = nullptr;
    std::unique_ptr<Ctr> own_;
    std::unique_ptr<KeyRecord::Mac> ownMac_;
};

// Room for count bytes at the start of output, its cursor at their end; keeps the buffer's memory.
std::uint8_t* prepareOutput(io::Buffer& output, std::uint64_t count) {
    output.reset();
    // Callers get a null pointer for an empty message and have to test the length before they
    // write.
    if (count == 0) return nullptr;
    // The cast loses nothing only because both callers have held the length to kMaxBuffer.
    if (!output.reserve(static_cast<std::uint32_t>(count))) QV_THROW("Out of memory");
    output.seekEnd();
    return output.data();
}

}  // namespace

// With a check the output is the encrypted 20-byte MAC followed by the encrypted data: 100 bytes
// become 120, with keystream bytes 0 to 19 on the MAC and 20 to 119 on the data. The IV is not
// part of the output, so the reader must have it with the key. The data must not lie inside the
// output buffer, whose start is overwritten before the data is read.
template <class BlockCipher>
bool cipherEncrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck) {
    try {
        KeyRecord& record = *key.impl_;
        const io::Buffer& iv = record.iv;
        if (iv.size() != 0 && iv.size() != BlockCipher::BLOCKSIZE) QV_THROW("Invalid iv length");
        // The output buffer holds less than 4 GiB: refuse instead of cutting the input short.
        if (length > kMaxBuffer - (withCheck ? kCheckSize : 0)) QV_THROW("Data too long");
        if (missing(data, length)) QV_THROW("Invalid data");
        // The exchange lets one call for each key through, even when several threads encrypt at
        // once, so the message is logged once and not for each encryption.
        if (iv.size() == 0 && !record.warnedNoIv.exchange(true)) {
            // Stored data may rely on it, but every such message starts the same keystream.
            debugOutput("crypt: key without IV, encrypting with the all-zero counter block");
        }
        CipherLease<BlockCipher> lease(record);
        try {
            const std::uint64_t total = length + (withCheck ? kCheckSize : 0);
            std::uint8_t* out = prepareOutput(output, total);
            if (withCheck) {
                std::uint8_t check[kCheckSize];
                // The MAC is taken over the plain text and then encrypted itself; cipherDecrypt
                // therefore has to decrypt before it can compare.
                lease.check(data, static_cast<std::size_t>(length), check);
                lease.cipher().ProcessData(out, check, kCheckSize);
                out += kCheckSize;
            }
            if (length) lease.cipher().ProcessData(out, static_cast<const CryptoPP::byte*>(data), static_cast<std::size_t>(length));
        } catch (...) {
            // Clears what was written before a failure. Refusals above, such as a wrong IV length,
            // happen before the output is touched and leave it as it was.
            output.clear();
            throw;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Undoes cipherEncrypt and has to be called with the same withCheck. With a check, a wrong key or
// changed data gives false and an empty output. Without one there is nothing to compare, so a
// wrong key gives true and meaningless bytes.
template <class BlockCipher>
bool cipherDecrypt(const Key& key, const void* data, std::uint64_t length, io::Buffer& output, bool withCheck) {
    try {
        KeyRecord& record = *key.impl_;
        const io::Buffer& iv = record.iv;
        if (iv.size() != 0 && iv.size() != BlockCipher::BLOCKSIZE) QV_THROW("Invalid iv length");
        if (length > kMaxBuffer) QV_THROW("Data too long");
        if (missing(data, length)) QV_THROW("Invalid data");
        // An empty IV decrypts with the all-zero counter, so data written that way stays readable.
        CipherLease<BlockCipher> lease(record);
        try {
            const auto* in = static_cast<const CryptoPP::byte*>(data);
            if (!withCheck) {
                std::uint8_t* out = prepareOutput(output, length);
                // Counter mode only combines the data with the keystream, so the cipher's
                // encryption object decrypts too.
                if (length) lease.cipher().ProcessData(out, in, static_cast<std::size_t>(length));
                return true;
            }
            // Too short to hold the check value. Exactly 20 bytes are accepted as an empty
            // message, whose MAC is still compared.
            if (length < kCheckSize) {
                output.clear();
                return false;
            }
            std::uint8_t stored[kCheckSize];
            // The check value is decrypted first because it used the first 20 keystream bytes; in
            // another order both parts would come out wrong.
            lease.cipher().ProcessData(stored, in, kCheckSize);
            std::uint8_t* out = prepareOutput(output, length - kCheckSize);
            if (length > kCheckSize)
                lease.cipher().ProcessData(out, in + kCheckSize, static_cast<std::size_t>(length - kCheckSize));
            std::uint8_t computed[kCheckSize];
            lease.check(output.data(), output.size(), computed);
            // Compares all bytes whatever the first difference, so the time taken does not tell
            // how many matched. The output already holds the decrypted bytes here and is emptied
            // on a mismatch.
            if (!CryptoPP::VerifyBufsEqual(stored, computed, kCheckSize)) {
                output.clear();
                return false;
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

// The template bodies are in this source file, so code elsewhere can link only to the versions
// instantiated here. Another block cipher needs its own pair of lines.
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
    // Such a key could never encrypt: OAEP needs room for its padding.
    if (bits < 8 * (kOaepMinimumModulusBytes - 1) + 1) return false;
    try {
        CryptoPP::AutoSeededRandomPool pool;
        // The seed is mixed into a pool already seeded by the system and does not replace it, so
        // the same seed does not give the same keys again.
        if (!seed.empty())
            pool.IncorporateEntropy(reinterpret_cast<const CryptoPP::byte*>(seed.data()), seed.size());
        CryptoPP::RSA::PrivateKey key;
        key.Initialize(pool, bits, kRsaPublicExponent);
        BufferSink privateSink(privateKey);
        key.DEREncode(privateSink);
        privateSink.MessageEnd();
        RsaDecryptor decryptor(key);
        // Built from the decryptor, it takes over only the modulus and public exponent, so no
        // private value reaches the public buffer.
        RsaEncryptor encryptor(decryptor);
        BufferSink publicSink(publicKey);
        encryptor.GetKey().DEREncode(publicSink);
        publicSink.MessageEnd();
        return true;
    } catch (...) {
        // A failure after the first key was written must not leave half a pair behind.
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
        // Decided at compile time: only the OAEP operations have this limit, and signing passes
        // through without it.
        if constexpr (std::is_same_v<Operation, RsaEncryptor> || std::is_same_v<Operation, RsaDecryptor>) {
            // The cipher library's padding writes outside its block for a smaller modulus.
            if (operation.GetKey().GetModulus().ByteCount() < kOaepMinimumModulusBytes) {
                output.clear();
                return false;
            }
        }
        output.clear();
        CryptoPP::AutoSeededRandomPool pool;
        // The encrypting, decrypting and signing filters take the same constructor arguments,
        // which is why one template serves all three. OAEP handles a single block: a 2048-bit key
        // takes at most 256 - 42 = 214 bytes, and longer data throws and ends as false.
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

// Signs the SHA-1 digest of the data with PKCS #1 v1.5 padding, so the data may be longer than the
// key. The output is the signature alone, as long as the modulus: 256 bytes for a 2048-bit key.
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
        // The filter takes exactly this many bytes as the signature and treats the rest as data,
        // so another length would move the boundary between them.
        if (signature.size() != verifier.SignatureLength()) return false;
        // Stays false unless the filter writes its one-byte result here.
        bool verdict = false;
        // PUT_RESULT makes the filter write the verdict to the sink, so a signature that does not
        // match is an ordinary false and no exception. The source below takes ownership of the
        // filter, and the pointer is good only as long as the source lives.
        auto* filter = new CryptoPP::SignatureVerificationFilter(
            verifier, new CryptoPP::ArraySink(reinterpret_cast<CryptoPP::byte*>(&verdict), sizeof(verdict)),
            CryptoPP::SignatureVerificationFilter::SIGNATURE_AT_BEGIN |
                CryptoPP::SignatureVerificationFilter::PUT_RESULT);
        // False holds the data back, because the filter expects the signature first. It is put in
        // by hand, then PumpAll sends the data and the end of message that triggers the
        // verification.
        CryptoPP::StringSource source(static_cast<const CryptoPP::byte*>(data), length, false, filter);
        filter->Put(signature.data(), signature.size());
        source.PumpAll();
        return verdict;
    } catch (...) {
        return false;
    }
}

// Tells whether two keys belong together by signing a fixed text with one and verifying it with
// the other. The size less one leaves out the terminating zero, so seven bytes are signed; both
// calls have to use the same length. A key that cannot be read also gives false.
bool CryptManager::rsaCheckKeys(const io::Buffer& privateKey, const io::Buffer& publicKey) {
    io::Buffer signature;
    if (!rsaSign(privateKey, kCheckerText, sizeof(kCheckerText) - 1, signature)) return false;
    return rsaVerify(publicKey, kCheckerText, sizeof(kCheckerText) - 1, signature);
}

}  // namespace qv::crypt
