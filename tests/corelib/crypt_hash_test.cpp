/*
 * Checks digests, Base64 and hex coding, the Hash value type and the random functions of the one
 * shared CryptManager. Digests and encodings are compared with openssl and od, which read the same
 * bytes from files the tests write; the rest is held against fixed values. Bad arguments and
 * unreadable files are kept apart: the former give an empty Hash, the latter raise a Crypto++
 * exception.
 */
#include <gtest/gtest.h>

#include <cryptopp/cryptlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "corelib/crypt/crypt_manager.h"
#include "crypt_test_util.h"

using namespace qv::crypt;
using qvtest::bufferOf;
using qvtest::bytesOf;
using qvtest::mustRun;

namespace {

class HashTest : public qvtest::LibraryTest {
protected:
    CryptManager& cm() { return CryptManager::instance(); }

    // The digest openssl gives for a file, as upper-case hex.
    std::string openssl(const std::string& algorithm, const std::string& file) {
        // OpenSSL 3 keeps MD4 in its legacy provider. Naming one provider stops the default one
        // from being loaded by itself, so both are named.
        const std::string providers = algorithm == "md4" ? " -provider legacy -provider default" : "";
        std::string out = mustRun("openssl dgst -" + algorithm + providers + " -r '" + file + "'");
        // With -r the digest comes first and the file name after a space, so everything from the
        // first space on is cut off.
        out = out.substr(0, out.find(' '));
        std::transform(out.begin(), out.end(), out.begin(), ::toupper);
        return out;
    }
};

TEST_F(HashTest, DigestsOfMemoryAndFilesMatchOpenssl) {
    const std::vector<std::pair<std::int32_t, std::string>> algorithms = {
        {kHashMD4, "md4"}, {kHashMD5, "md5"}, {kHashSHA1, "sha1"}, {kHashSHA256, "sha256"}, {kHashSHA512, "sha512"}};
    // Apart from the empty input, no length is a multiple of the 64 or 128 byte blocks of these
    // algorithms, so each digest has to pad a partial last block.
    const std::vector<std::string> inputs = {"", "abc", qvtest::randomBytes(1000, 2),
                                             qvtest::randomBytes(1024 * 1024 + 3, 3)};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string file = path("in" + std::to_string(i));
        qvtest::writeFile(file, inputs[i]);
        for (const auto& [type, name] : algorithms) {
            const std::string expected = openssl(name, file);
            const Hash memory = cm().hash(inputs[i].data(), static_cast<std::int32_t>(inputs[i].size()), type);
            EXPECT_EQ(memory.toHex(), expected) << name << " of input " << i;
            EXPECT_EQ(memory.type(), type);
            EXPECT_TRUE(memory.isValid());
            EXPECT_EQ(cm().hashFile(file, type), memory) << name;
        }
    }
    // The per-algorithm forms are the same computation.
    EXPECT_EQ(cm().md5("abc", 3).toHex(), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(cm().md4("abc", 3), cm().hash("abc", 3, kHashMD4));
    EXPECT_EQ(cm().sha1("abc", 3), cm().hash("abc", 3, kHashSHA1));
    // No input still gives a full digest of 32 bytes, which is not the same as an empty Hash.
    EXPECT_EQ(cm().sha256("", 0).size(), 32u);
    EXPECT_EQ(cm().sha512("abc", 3), cm().hash("abc", 3, kHashSHA512));
    qvtest::writeFile(path("abc"), "abc");
    EXPECT_EQ(cm().md4File(path("abc")), cm().md4("abc", 3));
    EXPECT_EQ(cm().md5File(path("abc")), cm().md5("abc", 3));
    EXPECT_EQ(cm().sha1File(path("abc")), cm().sha1("abc", 3));
    EXPECT_EQ(cm().sha256File(path("abc")), cm().sha256("abc", 3));
    EXPECT_EQ(cm().sha512File(path("abc")), cm().sha512("abc", 3));
}

TEST_F(HashTest, FilesWithoutAKnownSizeAreReadToTheirEnd) {
    // procfs reports a size of 0 and a pipe none: both are read to their end, as openssl does.
    EXPECT_EQ(cm().sha256File("/proc/self/status").size(), 32u);
    // The kernel's version text stays the same, so both programs read the same bytes. The status
    // file above differs for each process and from one read to the next, which leaves only the
    // digest's length to check.
    EXPECT_EQ(cm().sha256File("/proc/version").toHex(), openssl("sha256", "/proc/version"));

    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = qvtest::randomBytes(200000, 9);
    // Opening a pipe for writing blocks until somebody opens it for reading, so the writer needs a
    // thread of its own. The data is larger than a Linux pipe holds by default, so it cannot
    // arrive in one piece.
    std::thread writer([&] { qvtest::writeFile(fifo, data); });
    const Hash piped = cm().sha1File(fifo);
    writer.join();
    EXPECT_EQ(piped, cm().sha1(data.data(), static_cast<std::int32_t>(data.size())));
}

TEST_F(HashTest, UnknownTypesAndBadInputGiveEmptyHashes) {
    // The file named here is never created. An unknown type must be refused before the file is
    // opened, or the call would raise an error as for a missing file.
    const std::vector<Hash> cases = {
        cm().hash("abc", 3, 6),
        cm().hash("abc", 3, 0),
        cm().hash("abc", -1, kHashMD5),
        cm().hash(nullptr, 3, kHashMD5),
        cm().hashFile(path("not-read"), 6),
        cm().randomHash(6),
    };
    for (const Hash& h : cases) {
        EXPECT_EQ(h.type(), 0);
        EXPECT_TRUE(h.isEmpty());
        EXPECT_FALSE(h.isValid());
        EXPECT_EQ(h.data(), nullptr);
    }
    EXPECT_THROW(cm().sha256File(path("missing")), CryptoPP::Exception);
}

// What openssl cannot read is no digest here either: the error is raised, never the digest of no bytes.
TEST_F(HashTest, UnreadableFilesRaiseAsOpensslFails) {
    // Linux lets a folder be opened for reading and reports the error only at the read, while a
    // missing file fails at the opening: both points of failure are covered.
    std::filesystem::create_directory(path("folder"));
    struct Case {
        std::string file;
        std::string opensslSays;
    };
    for (const Case& c : std::vector<Case>{{path("folder"), "Is a directory"}, {path("missing"), "No such file"}}) {
        // A non-zero exit is what is wanted here. The error text goes to standard error, which the
        // helper does not collect, so it is redirected into the output.
        auto reference = qvtest::run("openssl dgst -sha256 -r '" + c.file + "' 2>&1");
        EXPECT_NE(reference.exitCode, 0) << c.file;
        EXPECT_NE(reference.output.find(c.opensslSays), std::string::npos) << reference.output;
        for (std::int32_t type : {kHashMD5, kHashSHA1, kHashSHA256})
            EXPECT_THROW(cm().hashFile(c.file, type), CryptoPP::Exception) << c.file << " " << type;
        EXPECT_THROW(cm().sha512File(c.file), CryptoPP::Exception) << c.file;
    }
}

TEST_F(HashTest, Base64AndHexMatchTheReferenceTools) {
    // One, two and three bytes cover the three ways a Base64 text can end: with two padding signs,
    // with one and with none.
    for (const std::string& input : {std::string("a"), std::string("ab"), std::string("abc"),
                                     qvtest::randomBytes(100, 4), qvtest::randomBytes(4099, 5), std::string()}) {
        qvtest::writeFile(path("codec"), input);
        std::string base64, hex;
        ASSERT_TRUE(cm().base64Encode(input.data(), static_cast<std::uint32_t>(input.size()), base64));
        ASSERT_TRUE(cm().hexEncode(input.data(), static_cast<std::uint32_t>(input.size()), hex));
        std::string expected = mustRun("openssl base64 -A -in '" + path("codec") + "'");
        EXPECT_EQ(base64, expected) << input.size();
        // Without -v, od would shorten repeated lines to a star. The two tr calls take out its
        // spacing and raise the letters to the upper case expected here.
        EXPECT_EQ(hex, mustRun("od -An -v -tx1 '" + path("codec") + "' | tr -d ' \\n' | tr a-f A-F"));
        qv::io::Buffer back;
        EXPECT_TRUE(back.fromBase64(base64));
        EXPECT_EQ(bytesOf(back), input);
        EXPECT_TRUE(back.fromHex(hex));
        EXPECT_EQ(bytesOf(back), input);
        // Decoding leaves the position at the start, ready for reading, where encryption leaves it
        // behind the last byte.
        EXPECT_EQ(back.position(), 0u);
        EXPECT_EQ(back.toBase64(), base64);
        EXPECT_EQ(back.toHex(), hex);
    }
    std::string text;
    ASSERT_TRUE(cm().base64Encode("a", 1, text));
    EXPECT_EQ(text, "YQ==");
    ASSERT_TRUE(cm().base64Encode(std::string(100, 'x').data(), 100, text));
    // 100 bytes make 34 groups of three, the last one padded, at four characters each: 136, with
    // no room for line breaks.
    EXPECT_EQ(text.size(), 136u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_FALSE(cm().hexEncode(nullptr, 4, text));
    // The refused call also empties the text, which still held the Base64 result from above.
    EXPECT_EQ(text, "");
}

TEST_F(HashTest, DecodersSkipForeignCharacters) {
    const std::vector<std::tuple<bool, std::string, std::string>> cases = {
        {true, "0a1B", "\x0A\x1B"},
        {true, "0a 1B", "\x0A\x1B"},
        {true, "0a\r\n1b:", "\x0A\x1B"},
        {true, "", ""},
        {false, "YWJj", "abc"},
        {false, "YW\nJj\n", "abc"},
        {false, "Y W J j", "abc"},
        {false, "-----", ""},
    };
    // Blanks, line ends and other signs outside the alphabet are passed over and are no error: a
    // text of dashes alone decodes successfully to no bytes. Hex digits are taken in either case.
    for (const auto& [hex, text, bytes] : cases) {
        qv::io::Buffer out = bufferOf("stale");
        const bool ok = hex ? cm().hexDecode(text, out) : cm().base64Decode(text, out);
        EXPECT_TRUE(ok) << text;
        EXPECT_EQ(bytesOf(out), bytes) << text;
        EXPECT_EQ(out.position(), 0u);
    }
}

TEST_F(HashTest, HashValues) {
    Hash h;
    EXPECT_TRUE(h.fromHex("", kHashSHA1));
    EXPECT_EQ(h.type(), kHashSHA1);
    EXPECT_TRUE(h.isEmpty());
    EXPECT_FALSE(h.isValid());

    const Hash md5 = cm().md5("abc", 3);
    Hash other;
    // The text form holds only the bytes, so the caller has to name the type again when reading it
    // back.
    ASSERT_TRUE(other.fromBase64(md5.toBase64(), kHashMD5));
    EXPECT_EQ(other, md5);
    ASSERT_TRUE(other.fromHex(md5.toHex(), kHashMD4));
    EXPECT_NE(other, md5);  // same bytes, other type
    // The copy has to keep its type and bytes when the object it was made from is cleared.
    Hash copy = other;
    other.clear();
    EXPECT_EQ(copy.type(), kHashMD4);
    EXPECT_EQ(copy.buffer(), md5.buffer());
    EXPECT_EQ(other, Hash());
    // The bytes are taken as given, without a check against the type: two are stored under a type
    // whose digests have 32.
    copy.set(bufferOf("xy"), kHashSHA256);
    EXPECT_EQ(copy.size(), 2u);
}

TEST_F(HashTest, RandomTokensDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const Hash token = cm().randomHash(kHashSHA256);
        EXPECT_EQ(token.size(), 32u);
        EXPECT_EQ(token.type(), kHashSHA256);
        seen.insert(token.toHex());
    }
    // A repeat among twenty values of 32 random bytes is practically impossible, so a smaller set
    // points to a generator that starts over.
    EXPECT_EQ(seen.size(), 20u);
    std::string a(64, '\0'), b(64, '\0');
    cm().randomBytes(a.data(), 64);
    cm().randomBytes(b.data(), 64);
    EXPECT_NE(a, b);
    // The buffers begin as zeros, so this catches a call that fills nothing.
    EXPECT_NE(a, std::string(64, '\0'));
}

TEST(CryptManager, OneInstanceForEveryThread) {
    std::vector<CryptManager*> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start, and each thread writes only its own
    // slot, so no lock is needed. The slots are read after all threads are joined.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &CryptManager::instance(); });
    for (auto& t : threads) t.join();
    for (CryptManager* m : seen) EXPECT_EQ(m, &CryptManager::instance());
}

}  // namespace
