/*
 * Checks the RSA calls of CryptManager against the openssl command line, so that each side reads
 * keys, signatures and ciphertexts the other made. Suite set-up makes two key pairs and keeps each
 * one in memory for our calls and as DER files in a temporary folder for openssl. The cross test
 * passes its message, signature and ciphertexts through further files in that folder. The last two
 * tests run no openssl commands of their own: one goes through a table of calls with mostly bad
 * input, the other builds keys around the smallest modulus that OAEP can use.
 */
#include <gtest/gtest.h>

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <vector>

#include "corelib/crypt/cryptopp_adaptors.h"

#include "corelib/crypt/crypt_manager.h"
#include "crypt_test_util.h"

using namespace qv::crypt;
using qv::io::Buffer;
using qvtest::bufferOf;
using qvtest::bytesOf;
using qvtest::mustRun;

namespace {

// One pair made by us and one made by openssl, shared by the suite: key generation is slow.
class RsaTest : public testing::Test {
protected:
    // Runs once, before the first test. The order matters: at() dereferences dir_, so the folder
    // must exist before writeKeys and before the openssl commands are put together.
    static void SetUpTestSuite() {
        qv::initialize(0);
        dir_ = new qvtest::TempDir();
        // 1024 bits make a modulus of 128 bytes, the length the tests below count on for
        // signatures and ciphertexts.
        ASSERT_TRUE(CryptManager::instance().rsaGenerateKeys(1024, ours_.priv, ours_.pub, "extra seed"));
        writeKeys(ours_, "ours");
        // genpkey writes PEM by default; pkcs8 turns that into unencrypted PKCS#8 in DER, the form
        // ours.priv has too.
        mustRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | openssl pkcs8 -topk8 -nocrypt -outform DER -out '" +
                at("theirs.priv") + "'");
        mustRun("openssl pkey -inform DER -in '" + at("theirs.priv") + "' -pubout -outform DER -out '" + at("theirs.pub") + "'");
        theirs_.priv = bufferOf(qvtest::readFile(at("theirs.priv")));
        theirs_.pub = bufferOf(qvtest::readFile(at("theirs.pub")));
    }
    static void TearDownTestSuite() {
        delete dir_;
        qv::shutdown();
    }

    struct Pair {
        Buffer priv, pub;
    };
    static void writeKeys(const Pair& p, const std::string& name) {
        qvtest::writeFile(at(name + ".priv"), bytesOf(p.priv));
        qvtest::writeFile(at(name + ".pub"), bytesOf(p.pub));
    }
    static std::string at(const std::string& name) { return (*dir_ / name).string(); }
    CryptManager& cm() { return CryptManager::instance(); }

    // A pointer, so that the folder is made in set-up and removed in tear-down, not at static
    // initialisation and program exit.
    static inline qvtest::TempDir* dir_ = nullptr;
    static inline Pair ours_, theirs_;
};

TEST_F(RsaTest, KeysAreStandardDer) {
    for (const std::string name : {"ours", "theirs"}) {
        // openssl reads our DER and writes the same bytes back.
        EXPECT_EQ(mustRun("openssl pkcs8 -topk8 -nocrypt -inform DER -in '" + at(name + ".priv") + "' -outform DER"),
                  qvtest::readFile(at(name + ".priv"))) << name;
        EXPECT_EQ(mustRun("openssl pkey -pubin -inform DER -in '" + at(name + ".pub") + "' -outform DER"),
                  qvtest::readFile(at(name + ".pub"))) << name;
        EXPECT_NE(mustRun("openssl pkey -inform DER -in '" + at(name + ".priv") + "' -check -noout").find("valid"),
                  std::string::npos);
    }
    // Asked of our pair only, since openssl's own default exponent is 65537.
    EXPECT_NE(mustRun("openssl pkey -inform DER -in '" + at("ours.priv") + "' -text -noout").find("publicExponent: 17"),
              std::string::npos);
    EXPECT_TRUE(cm().rsaCheckKeys(ours_.priv, ours_.pub));
    EXPECT_TRUE(cm().rsaCheckKeys(theirs_.priv, theirs_.pub));
    // The halves must belong together, and a public key in the private key's place is refused even
    // when the other argument is the same key.
    EXPECT_FALSE(cm().rsaCheckKeys(ours_.priv, theirs_.pub));
    EXPECT_FALSE(cm().rsaCheckKeys(ours_.pub, ours_.pub));
}

TEST_F(RsaTest, SignaturesAndCiphertextsCrossWithOpenssl) {
    const std::string message = qvtest::randomBytes(300, 11);
    const std::string secret = "shared secret";
    qvtest::writeFile(at("message"), message);
    qvtest::writeFile(at("secret"), secret);
    // The name picks the files that hold the same pair as the pointer, so both sides work with one
    // key in each round.
    for (const auto* pair : {&ours_, &theirs_}) {
        const std::string name = pair == &ours_ ? "ours" : "theirs";
        // Our signature, openssl verifies.
        Buffer signature;
        ASSERT_TRUE(cm().rsaSign(pair->priv, message.data(), 300, signature));
        EXPECT_EQ(signature.size(), 128u);
        qvtest::writeFile(at("sig"), bytesOf(signature));
        // dgst without a padding option means PKCS#1 v1.5, so this passes only if rsaSign hashes
        // the message with SHA-1 and pads it that way.
        EXPECT_EQ(mustRun("openssl dgst -sha1 -verify '" + at(name + ".pub") + "' -keyform DER -signature '" + at("sig") +
                          "' '" + at("message") + "'"),
                  "Verified OK\n");
        // openssl's signature, we verify.
        const Buffer theirSig = bufferOf(mustRun("openssl dgst -sha1 -sign '" + at(name + ".priv") + "' -keyform DER '" +
                                                 at("message") + "'"));
        EXPECT_TRUE(cm().rsaVerify(pair->pub, message.data(), 300, theirSig)) << name;
        // One byte less of the same message gives another digest, so the signature no longer fits.
        EXPECT_FALSE(cm().rsaVerify(pair->pub, message.data(), 299, theirSig)) << name;

        // Our OAEP ciphertext, openssl decrypts.
        Buffer cipher;
        // OAEP mixes in random bytes, so two ciphertexts of one secret differ; the only useful
        // comparison is of what the other side decrypts.
        ASSERT_TRUE(cm().rsaEncrypt(pair->pub, secret.data(), static_cast<std::uint32_t>(secret.size()), cipher));
        qvtest::writeFile(at("cipher"), bytesOf(cipher));
        EXPECT_EQ(mustRun("openssl pkeyutl -decrypt -inkey '" + at(name + ".priv") +
                          "' -keyform DER -pkeyopt rsa_padding_mode:oaep -in '" + at("cipher") + "'"),
                  secret);
        // openssl's OAEP ciphertext, we decrypt.
        const std::string theirCipher = mustRun("openssl pkeyutl -encrypt -pubin -inkey '" + at(name + ".pub") +
                                                "' -keyform DER -pkeyopt rsa_padding_mode:oaep -in '" + at("secret") + "'");
        Buffer plain;
        ASSERT_TRUE(cm().rsaDecrypt(pair->priv, theirCipher.data(), static_cast<std::uint32_t>(theirCipher.size()), plain));
        EXPECT_EQ(bytesOf(plain), secret);
    }
}

TEST_F(RsaTest, FailuresAreFalse) {
    Buffer signature, cipher;
    // A good signature and ciphertext of "abc" are the base; the signature and ciphertext cases
    // below each change one thing about them.
    ASSERT_TRUE(cm().rsaSign(ours_.priv, "abc", 3, signature));
    ASSERT_TRUE(cm().rsaEncrypt(ours_.pub, "abc", 3, cipher));
    Buffer shortSig = signature;
    shortSig.remove(127, 1);
    Buffer badCipher = cipher;
    badCipher[5] ^= 1;
    Buffer garbage = bufferOf("not a key");
    // OAEP with SHA-1 takes two digests and two bytes: 2 * 20 + 2 = 42. Of 128 bytes 86 are left
    // for the plaintext, so 86 must pass and 87 must fail.
    const std::string longest(128 - 42, 'x'), tooLong(128 - 41, 'x');
    Buffer out;

    struct Case {
        const char* what;
        // The lambdas capture by reference and run only in the loop below, so they see the value
        // that out has at that moment.
        std::function<bool()> call;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"signature one byte short", [&] { return cm().rsaVerify(ours_.pub, "abc", 3, shortSig); }, false},
        {"signature of other data", [&] { return cm().rsaVerify(ours_.pub, "abd", 3, signature); }, false},
        {"signature, other key", [&] { return cm().rsaVerify(theirs_.pub, "abc", 3, signature); }, false},
        {"verify, garbage key", [&] { return cm().rsaVerify(garbage, "abc", 3, signature); }, false},
        {"sign, public key", [&] { return cm().rsaSign(ours_.pub, "abc", 3, out); }, false},
        {"sign, no bytes", [&] { return cm().rsaSign(ours_.priv, nullptr, 3, out); }, false},
        {"longest plaintext", [&] { return cm().rsaEncrypt(ours_.pub, longest.data(), 86, out); }, true},
        {"plaintext too long", [&] { return cm().rsaEncrypt(ours_.pub, tooLong.data(), 87, out); }, false},
        {"encrypt, garbage key", [&] { return cm().rsaEncrypt(garbage, "abc", 3, out); }, false},
        {"tampered ciphertext", [&] { return cm().rsaDecrypt(ours_.priv, badCipher.data(), 128, out); }, false},
        {"ciphertext, other key", [&] { return cm().rsaDecrypt(theirs_.priv, cipher.data(), 128, out); }, false},
        {"decrypt, empty key", [&] { return cm().rsaDecrypt(Buffer(), cipher.data(), 128, out); }, false},
        {"modulus too small", [&] { return cm().rsaGenerateKeys(8, out, out, ""); }, false},
    };
    for (const auto& c : cases) {
        // Set anew for each case, or the output of an earlier call could be taken for this one's.
        out = bufferOf("stale");
        EXPECT_EQ(c.call(), c.expected) << c.what;
        if (!c.expected) {
            // A failed call may empty the output or leave it alone, but must not leave part of a
            // result in it.
            EXPECT_TRUE(out.size() == 0 || bytesOf(out) == "stale") << c.what;
        }
    }
}

TEST_F(RsaTest, ModuliTooSmallForOaepAreRefused) {
    // A key whose modulus is shorter than two SHA-1 digests and two bytes has no room for the padding.
    struct Case {
        unsigned bits;
        bool usable;
    };
    // The limit is 42 bytes, or 336 bits. At 328 bits, 41 bytes, even an empty message does not
    // fit; at 336 bits an empty message is all that fits.
    const std::vector<Case> cases = {{16, false}, {64, false}, {320, false}, {328, false}, {336, true}};
    for (const auto& c : cases) {
        // Made with Crypto++ directly, because rsaGenerateKeys refuses these small sizes, as the
        // end of the loop checks.
        CryptoPP::AutoSeededRandomPool pool;
        CryptoPP::RSA::PrivateKey key;
        key.Initialize(pool, c.bits, 17);
        Buffer priv, pub;
        CryptoPP::BufferSink privSink(priv), pubSink(pub);
        key.DEREncode(privSink);
        CryptoPP::RSA::PublicKey(key).DEREncode(pubSink);
        Buffer out = bufferOf("stale"), back;
        // Exactly as long as the modulus, 41 bytes for 328 bits, so a wrong length cannot be what
        // makes rsaDecrypt refuse it.
        const std::string cipher(c.bits / 8, '\x01');
        EXPECT_EQ(cm().rsaEncrypt(pub, "", 0, out), c.usable) << c.bits;
        if (c.usable) {
            ASSERT_TRUE(cm().rsaDecrypt(priv, out.data(), out.size(), back)) << c.bits;
            EXPECT_EQ(back.size(), 0u);
        } else {
            // Stricter than the table in the test above: here a refused encryption must empty the
            // output, not leave "stale" in it.
            EXPECT_EQ(out.size(), 0u);
            EXPECT_FALSE(cm().rsaEncrypt(pub, "a", 1, out)) << c.bits;
            EXPECT_FALSE(cm().rsaDecrypt(priv, cipher.data(), static_cast<std::uint32_t>(cipher.size()), back)) << c.bits;
        }
        Buffer genPriv, genPub;
        // Key generation draws the line at the same place, so it hands out no pair from this table
        // that encryption could not use.
        EXPECT_EQ(cm().rsaGenerateKeys(c.bits, genPriv, genPub, ""), c.bits > 328) << c.bits;
    }
}

}  // namespace
