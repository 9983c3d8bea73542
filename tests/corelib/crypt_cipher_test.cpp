/*
 * Compares key derivation and AES-256 counter-mode encryption, with and without a leading HMAC
 * check value, with the openssl command line. A Key carries the key bytes and the IV, the
 * CryptManager encrypts and decrypts with it, and the fixture has openssl compute the expected
 * bytes from that same Key. The later tests cover damaged ciphertext, refused arguments, a key
 * without an IV, and keys changed between two calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <vector>

#include "corelib/crypt/crypt_manager.h"
#include "corelib/crypt/key.h"
#include "corelib/exception.h"
#include "crypt_test_util.h"

using namespace qv::crypt;
using qvtest::bufferOf;
using qvtest::bytesOf;
using qvtest::mustRun;
using qvtest::toHex;

namespace {

class CipherTest : public qvtest::LibraryTest {
protected:
    CryptManager& cm() { return CryptManager::instance(); }

    // Returns the raw digest bytes, not hex, so that a result can be joined with more text and
    // hashed again as key mixing does.
    std::string sha256(const std::string& bytes) { return bytesOf(cm().sha256(bytes.data(), int(bytes.size())).buffer()); }

    // openssl's AES-256-CTR of the bytes, with our key and IV.
    std::string opensslCtr(const Key& key, const std::string& bytes) {
        // The bytes go through a file, so zero bytes and empty input reach openssl unchanged. Key
        // and IV are passed as hex, which keeps openssl from deriving its own from a password.
        qvtest::writeFile(path("plain"), bytes);
        return mustRun("openssl enc -aes-256-ctr -nosalt -K " + toHex(bytesOf(key.key())) + " -iv " +
                       toHex(bytesOf(key.iv())) + " -in '" + path("plain") + "'");
    }
    // The check value is keyed with the same bytes as the cipher; there is no separate key for it.
    std::string opensslHmac(const Key& key, const std::string& bytes) {
        qvtest::writeFile(path("mac"), bytes);
        return mustRun("openssl dgst -sha1 -binary -mac HMAC -macopt hexkey:" + toHex(bytesOf(key.key())) + " '" +
                       path("mac") + "'");
    }
};

std::string messageOf(const qv::Exception& e) { return e.message(); }

TEST_F(CipherTest, KeyDerivation) {
    Key k("pass", "salt");
    // Password and salt are joined without a separator and hashed once.
    EXPECT_EQ(bytesOf(k.key()), sha256("passsalt"));
    EXPECT_EQ(bytesOf(k.key()), mustRun("printf passsalt | openssl dgst -sha256 -binary"));
    Key plain;
    plain.setKey("pass", 4);
    EXPECT_EQ(bytesOf(Key("pass", "").key()), bytesOf(plain.key()));

    Key mixed;
    // Mixing hashes the present key bytes followed by the new ones. The first call has none to
    // start from and gives the hash of "a"; the second hashes those 32 bytes plus "b", 33 bytes in
    // all.
    mixed.mixKey(std::string("a"));
    EXPECT_EQ(bytesOf(mixed.key()), sha256("a"));
    mixed.mixKey(std::string("b"));
    EXPECT_EQ(bytesOf(mixed.key()), sha256(sha256("a") + "b"));
    EXPECT_EQ(bytesOf(Key(std::string("xyz").data(), 3).key()), sha256("xyz"));
    EXPECT_EQ(bytesOf(plain.setKey(bufferOf("xyz"))), sha256("xyz"));

    // The number is hashed as it lies in memory, which on a little-endian machine is 01 02 03 04.
    // MD5 turns an IV source of any length into the 16 bytes of one AES block.
    const std::uint32_t word = 0x04030201;
    EXPECT_EQ(bytesOf(k.setIV(word)), bytesOf(cm().md5("\x01\x02\x03\x04", 4).buffer()));
    EXPECT_EQ(bytesOf(k.setIV(std::string("iv"))), bytesOf(cm().md5("iv", 2).buffer()));
    EXPECT_EQ(k.setIV(bufferOf("iv")).size(), 16u);
    EXPECT_EQ(bytesOf(k.key()), sha256("passsalt"));  // the IV leaves the key alone

    // Both objects have the same key bytes and differ only in the IV, so the comparison must take
    // the IV into account. Once equal, this one also serves as the record of what k held before
    // the refusals.
    Key same("pass", "salt");
    EXPECT_TRUE(same != k);
    same.setIV(std::string("iv"));
    EXPECT_TRUE(same == k);

    // Refusals keep what the key held.
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { k.generateKey("", "salt"); }, "Invalid password"},
        {[&] { k.setKey(nullptr, 3); }, "Invalid key"},
        {[&] { k.setKey("x", 0); }, "Invalid key"},
        {[&] { k.setKey("x", -5); }, "Invalid key"},
        {[&] { k.mixKey(std::string()); }, "Invalid key"},
        {[&] { k.setIV(std::string()); }, "Invalid iv"},
        {[&] { k.setIV(qv::io::Buffer()); }, "Invalid iv"},
    };
    for (const auto& [call, message] : refusals) {
        try {
            call();
            ADD_FAILURE() << message;
        } catch (const qv::Exception& e) {
            EXPECT_EQ(messageOf(e), message);
            EXPECT_EQ(e.file(), "corelib/crypt/key.cpp");
        }
    }
    // None of the refused calls has changed the key bytes or the IV.
    EXPECT_TRUE(same == k);
}

TEST_F(CipherTest, CounterModeMatchesOpenssl) {
    Key key("secret", "pepper");
    key.setIV(std::string("nonce"));
    // The lengths lie on both sides of the 16-byte AES block, where a keystream is most easily
    // continued wrongly; zero bytes must work as well.
    for (std::size_t n : {0, 1, 15, 16, 17, 1000, 70001}) {
        const std::string plain = qvtest::randomBytes(n, static_cast<unsigned>(n));
        // Old content in the output buffer must be replaced, not added to.
        qv::io::Buffer out = bufferOf("stale");
        ASSERT_TRUE(cm().encrypt(key, plain.data(), n, out, false));
        EXPECT_EQ(bytesOf(out), opensslCtr(key, plain)) << n;
        EXPECT_EQ(out.position(), out.size());

        // With the check value: the HMAC-SHA-1 of the plaintext leads, in the same keystream.
        ASSERT_TRUE(cipherEncrypt<CryptoPP::Rijndael>(key, plain.data(), n, out, true));
        EXPECT_EQ(out.size(), n + 20);
        EXPECT_EQ(bytesOf(out), opensslCtr(key, opensslHmac(key, plain) + plain)) << n;

        qv::io::Buffer back;
        const std::string cipher = bytesOf(out);
        ASSERT_TRUE(cm().decrypt(key, cipher.data(), cipher.size(), back, true));
        EXPECT_EQ(bytesOf(back), plain);
    }
}

TEST_F(CipherTest, FlippedBitsFailTheCheckValue) {
    Key key("secret", "");
    key.setIV(7u);
    const std::string plain = "The quick brown fox jumps over the lazy dog";
    qv::io::Buffer out;
    ASSERT_TRUE(cm().encrypt(key, plain.data(), plain.size(), out, true));
    const std::string cipher = bytesOf(out);
    // The check value fills bits 0 to 159, so the first three flips damage it and the last two
    // damage the data. With 43 characters of text the cipher has 63 bytes, and its last bit is
    // number 503.
    for (std::size_t bit : std::initializer_list<std::size_t>{0, 100, 159, 160, 8 * cipher.size() - 1}) {
        std::string bad = cipher;
        bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
        qv::io::Buffer back = bufferOf("stale");
        EXPECT_FALSE(cm().decrypt(key, bad.data(), bad.size(), back, true)) << bit;
        // A failed check leaves the buffer empty: neither the old content nor the decrypted bytes
        // may stay in it.
        EXPECT_EQ(back.size(), 0u);
        // Without the check value the flip passes straight through.
        ASSERT_TRUE(cm().decrypt(key, bad.data(), bad.size(), back, false));
        std::string expected = plain;
        // In counter mode a flipped cipher bit flips just the same bit of the plaintext. Bit 503
        // is in byte 62, which is character 42 of the text once the 20 check bytes are taken off.
        if (bit >= 160) expected[bit / 8 - 20] ^= static_cast<char>(1 << (bit % 8));
        EXPECT_EQ(bytesOf(back).substr(20), expected) << bit;
    }
}

TEST_F(CipherTest, Refusals) {
    const std::string plain = "data";
    Key noKey;
    noKey.setIV(1u);
    Key good("k", "");
    good.setIV(1u);
    struct Case {
        const char* what;
        const Key& key;
        const void* data;
        std::uint64_t length;
        bool check;
        bool encrypt;
    };
    // The limit applies to the whole output: 20 bytes below 4 GiB is already too much when the
    // check value is added. Only four bytes stand behind the pointer, so the huge lengths must be
    // refused before any data is read.
    const std::vector<Case> cases = {
        {"key without key bytes", noKey, plain.data(), 4, false, true},
        {"key without key bytes", noKey, plain.data(), 4, false, false},
        {"4 GiB", good, plain.data(), 1ull << 32, false, true},
        {"4 GiB less the check value", good, plain.data(), (1ull << 32) - 20, true, true},
        {"4 GiB", good, plain.data(), 1ull << 32, false, false},
        {"no bytes", good, nullptr, 4, false, true},
        {"shorter than the check value", good, plain.data(), 4, true, false},
    };
    for (const auto& c : cases) {
        qv::io::Buffer out = bufferOf("untouched");
        const bool ok = c.encrypt ? cm().encrypt(c.key, c.data, c.length, out, c.check)
                                  : cm().decrypt(c.key, c.data, c.length, out, c.check);
        EXPECT_FALSE(ok) << c.what;
        // A refusal may leave the buffer alone or empty it, but must not leave partial output.
        EXPECT_TRUE(bytesOf(out) == "untouched" || out.size() == 0) << c.what;
    }
}

TEST_F(CipherTest, KeyWithoutIvUsesTheAllZeroCounter) {
    // Stored data may rely on it: encrypting and decrypting both run from the all-zero counter block.
    Key zero("k", "");
    const std::string opensslZero = "openssl enc -aes-256-ctr -nosalt -K " + toHex(bytesOf(zero.key())) + " -iv " +
                                    std::string(32, '0');
    qv::io::Buffer out, again, back;
    // The missing IV is reported on standard error and does not fail the call, so the stream is
    // captured around both encryptions.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cm().encrypt(zero, "data", 4, out, false));
    ASSERT_TRUE(cm().encrypt(zero, "data", 4, again, false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("key without IV"), std::string::npos);
    EXPECT_EQ(bytesOf(out), mustRun("printf data | " + opensslZero));
    // Without an IV both runs start from the same counter block, so the same data gives the same
    // bytes.
    EXPECT_EQ(bytesOf(again), bytesOf(out));
    const std::string cipher = mustRun("printf data | " + opensslZero);
    ASSERT_TRUE(cm().decrypt(zero, cipher.data(), cipher.size(), back, false));
    EXPECT_EQ(bytesOf(back), "data");
}

TEST_F(CipherTest, ChangedKeysAndIvsTakeEffectOnTheNextCall) {
    // A key used again after its key bytes or IV changed must not run on with the earlier ones.
    Key key("first", "");
    key.setIV(1u);
    const std::string plain = qvtest::randomBytes(100, 3);
    qv::io::Buffer out;
    // The changes build on one another, each applied to the key as the one before left it. The
    // first does nothing and gives the starting point.
    const std::vector<std::function<void()>> changes = {
        [] {},
        [&] { key.setIV(2u); },
        [&] { key.setKey("second", 6); },
        [&] { key.mixKey(std::string("more")); },
        [&] { key.generateKey("third", "salt"); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        for (bool check : {false, true}) {
            ASSERT_TRUE(cm().encrypt(key, plain.data(), plain.size(), out, check)) << i;
            // The expected bytes are computed from what the key holds now, so a cipher still
            // running with the earlier key or IV would give a different result.
            EXPECT_EQ(bytesOf(out), opensslCtr(key, check ? opensslHmac(key, plain) + plain : plain)) << i << check;
            qv::io::Buffer back;
            const std::string cipher = bytesOf(out);
            ASSERT_TRUE(cm().decrypt(key, cipher.data(), cipher.size(), back, check)) << i;
            EXPECT_EQ(bytesOf(back), plain) << i;
            EXPECT_EQ(back.position(), back.size());
        }
    }
}

}  // namespace
