/*
 * Runs Crypto++ pipelines over the adaptors for the library's own streams and buffers, and through
 * the filter that takes the armour lines out of PEM text. The stream adaptors are driven mostly
 * over an in-memory stream that counts its writes and flushes and can be told to accept only a few
 * bytes at a time. That stream's position is state it shares with the adaptor on top of it, so
 * several checks look at where the position ends up. Expected results come from plain Crypto++
 * pipelines, from ranges worked out by hand, or from openssl.
 */
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <cryptopp/base64.h>
#include <vector>

#include "corelib/crypt/cryptopp_adaptors.h"
#include "corelib/io/file.h"
#include "crypt_test_util.h"

using namespace CryptoPP;
using qv::io::IStream;
using qvtest::bufferOf;
using qvtest::bytesOf;

namespace {

// A stream in memory that takes at most `accept` bytes per write (0: refuses every write).
class MemoryStream : public IStream {
public:
    explicit MemoryStream(std::string bytes = {}, std::uint32_t accept = 0xFFFFFFFFu)
        : bytes_(std::move(bytes)), accept_(accept) {}
    bool isOpen() override { return true; }
    bool close() override { return true; }
    // The count is cut to the bytes left after the position: with 20 bytes and the position at 17,
    // a request for 100 copies 3 and moves on to 20. From there each read returns 0.
    std::uint32_t read(void* d, std::uint32_t n) override {
        n = static_cast<std::uint32_t>(std::min<std::size_t>(n, bytes_.size() - at_));
        std::copy_n(bytes_.data() + at_, n, static_cast<char*>(d));
        at_ += n;
        return n;
    }
    std::uint32_t write(const void* s, std::uint32_t n) override {
        n = std::min(n, accept_);
        // Inserts at the position and overwrites nothing. On a stream that began empty and was
        // only written to, this amounts to appending.
        bytes_.insert(at_, static_cast<const char*>(s), n);
        at_ += n;
        // A refused write counts too, so a test can tell one failed attempt from repeated ones.
        ++writes_;
        return n;
    }
    // Origin 1 counts from the position, 2 from the end, anything else from the start. A target
    // before the start is refused and leaves the position where it was.
    bool seek(std::int64_t offset, std::int32_t origin) override {
        const std::int64_t base = origin == 1 ? at_ : origin == 2 ? bytes_.size() : 0;
        if (base + offset < 0) return false;
        at_ = static_cast<std::size_t>(base + offset);
        return true;
    }
    std::int64_t tell() override { return at_; }
    std::int64_t size() override { return bytes_.size(); }
    bool flush() override { return ++flushes_, true; }

    std::string bytes_;
    std::size_t at_ = 0;
    std::uint32_t accept_;
    int writes_ = 0, flushes_ = 0;
};

// Byte i has the value i, so a wrong byte in a result shows directly which offset it was read
// from.
std::string counting(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

class AdaptorTest : public qvtest::LibraryTest {};

TEST_F(AdaptorTest, StreamSourceReadsFromThePosition) {
    qvtest::writeFile(path("hundred"), counting(100));
    auto file = boost::shared_ptr<IStream>(new qv::io::File(path("hundred"), qv::io::File::kRead));
    ASSERT_TRUE(file->seek(10, 0));
    std::string got;
    // The source is a temporary that pumps everything while it is constructed and owns the sink
    // given to it. By the next statement both are gone and the string is complete.
    StreamSource(file, true, new StringSink(got));
    EXPECT_EQ(got, counting(100).substr(10));

    // Larger than one temporary space, through a filter that offers no put space.
    const std::string big = qvtest::randomBytes(5000, 9);
    auto stream = boost::shared_ptr<IStream>(new MemoryStream(big));
    std::string encoded;
    StreamSource(stream, true, new Base64Encoder(new StringSink(encoded), false));
    std::string direct;
    StringSource(big, true, new Base64Encoder(new StringSink(direct), false));
    EXPECT_EQ(encoded, direct);
}

TEST_F(AdaptorTest, StoreRangesLeaveThePositionAlone) {
    auto stream = boost::shared_ptr<IStream>(new MemoryStream(counting(20)));
    StreamStore store(stream);
    ASSERT_TRUE(stream->seek(2, 0));
    // 20 bytes less the 2 before the position.
    EXPECT_EQ(store.MaxRetrievable(), 18u);
    struct Case {
        lword begin, end;
        std::string delivered;
    };
    // Offsets count from the position, which is 2: the range 5 to 8 is bytes 7, 8 and 9 of the
    // stream, and 17 to 30 finds only byte 19 (0x13).
    const std::vector<Case> cases = {
        {5, 8, counting(10).substr(7, 3)},  // relative to the position
        {0, 1, std::string(1, '\x02')},
        {18, 30, ""},                       // beyond the end
        {17, 30, std::string(1, '\x13')},
    };
    for (const auto& c : cases) {
        std::string got;
        StringSink sink(got);
        // The call moves begin on by what it delivered, so it gets a copy and the case keeps its
        // start for the comparison below.
        lword begin = c.begin;
        EXPECT_EQ(store.CopyRangeTo2(sink, begin, c.end), 0u);
        EXPECT_EQ(got, c.delivered) << c.begin;
        EXPECT_EQ(begin, c.begin + c.delivered.size());
        EXPECT_EQ(stream->tell(), 2);
    }
    // Unlike the range copies, skipping does move the stream: from 2 to 7, after which 13 of the
    // 20 bytes are left.
    EXPECT_EQ(store.Skip(5), 5u);
    EXPECT_EQ(store.Skip(100), 13u);  // never past the end
    EXPECT_EQ(stream->tell(), 20);
    // A stream that claims more than it yields is an error, not an endless pump.
    struct Lying : MemoryStream {
        using MemoryStream::MemoryStream;
        // Three bytes are there but eight are announced, so the pump still expects five when read
        // returns 0.
        std::int64_t size() override { return bytes_.size() + 5; }
    };
    std::string got;
    try {
        StreamSource(boost::shared_ptr<IStream>(new Lying("abc")), true, new StringSink(got));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetWhat(), "StreamStore: read error");
    }
    EXPECT_EQ(StreamStore().MaxRetrievable(), 0u);
    EXPECT_EQ(StreamStore().Skip(3), 0u);
}

TEST(Adaptors, SinksReportFailedWrites) {
    qv::io::Buffer target;
    BufferSink sink(target);
    // Three puts of 2, 0 and 3 bytes each start from the same text: "ab", nothing, then "abc"
    // follow one another, and the position stays behind the last byte.
    for (std::uint32_t n : {2u, 0u, 3u}) sink.Put2(reinterpret_cast<const byte*>("abc"), n, 0, true);
    EXPECT_EQ(bytesOf(target), "ababc");
    EXPECT_EQ(target.position(), 5u);
    EXPECT_THROW(sink.Initialize(MakeParameters("x", 1)), NotImplemented);
    // More than a buffer can hold is refused before anything is read; a 32-bit length always fits.
    if constexpr (sizeof(size_t) > sizeof(std::uint32_t)) {
        try {
            sink.Put2(reinterpret_cast<const byte*>("x"), size_t{0xFFFFFFFFu} + 1, 0, true);
            FAIL();
        } catch (const Exception& e) {
            EXPECT_EQ(e.GetErrorType(), Exception::IO_ERROR);
        }
    }

    struct Case {
        std::uint32_t accept;
        bool throws;
        int writes;
    };
    // Ten bytes at three per write take four writes (3, 3, 3, 1), so a partial write must be
    // continued. A write that takes nothing has to end in the error after that one attempt, as
    // trying again would never finish.
    const std::vector<Case> cases = {{0xFFFFFFFFu, false, 1}, {3, false, 4}, {0, true, 1}};
    for (const auto& c : cases) {
        auto stream = boost::shared_ptr<MemoryStream>(new MemoryStream({}, c.accept));
        StreamLayerSink layer(stream);
        try {
            // The source deletes what is attached to it. The Redirector passes the data on without
            // owning the layer, which lives on the stack and is still used after the source has
            // gone.
            StringSource("0123456789", true, new Redirector(layer));
            EXPECT_FALSE(c.throws);
            EXPECT_EQ(stream->bytes_, "0123456789");
        } catch (const Exception& e) {
            EXPECT_TRUE(c.throws);
            EXPECT_EQ(e.GetWhat(), "layer write error");
        }
        EXPECT_EQ(stream->writes_, c.writes) << c.accept;
        layer.Flush(true);
        // Exactly one flush, the explicit one: neither writing the message nor failing at it has
        // flushed the stream before.
        EXPECT_EQ(stream->flushes_, 1);
    }
}

TEST(Adaptors, SourcesOverBuffersAndBlocks) {
    const qv::io::Buffer buffer = bufferOf("buffer bytes");
    BufferSource fromBuffer(buffer, true);
    std::string got(fromBuffer.MaxRetrievable(), '\0');
    fromBuffer.Get(reinterpret_cast<byte*>(got.data()), got.size());
    EXPECT_EQ(got, "buffer bytes");
    MemorySource fromBlock(buffer.toBlock(6), true);
    got.assign(fromBlock.MaxRetrievable(), '\0');
    fromBlock.Get(reinterpret_cast<byte*>(got.data()), got.size());
    EXPECT_EQ(got, "buffer");
}

// Feeds the text in pieces of the given size, so that an armour line can be split over several Put
// calls and the stripper must carry its state from one to the next.
std::string strip(const std::string& text, std::size_t piece) {
    std::string out;
    PEMStripper stripper(new StringSink(out));
    for (std::size_t i = 0; i < text.size(); i += piece)
        stripper.Put(reinterpret_cast<const byte*>(text.data() + i), std::min(piece, text.size() - i));
    // Only the end of the message settles a last line without a newline: a closing armour line is
    // dropped, while a single "-" must still come out.
    stripper.MessageEnd();
    return out;
}

TEST(Adaptors, PemStripperDropsOnlyArmourLines) {
    // An armour line loses its text but keeps its line ending, hence the leading newline and the
    // doubled one at the end. Dashes within a line, or a run of them that opens no armour, stay.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-----BEGIN PUBLIC KEY-----\nQUJD\nREVG\n-----END PUBLIC KEY-----\n", "\nQUJD\nREVG\n\n"},
        {"-----BEGIN X-----\r\nQUJD\r\n-----END X-----", "\r\nQUJD\r\n"},
        {"no dashes here\n", "no dashes here\n"},
        {"a-b\n--c\n---------- not armour\n-", "a-b\n--c\n---------- not armour\n-"},
        {"-----BEGIN X-----\nab-cd\n-----END X-----\n", "\nab-cd\n\n"},
        {"", ""},
    };
    // The last piece size exceeds the text, so everything arrives in a single Put.
    for (const auto& [text, body] : cases)
        for (std::size_t piece : {std::size_t(1), std::size_t(3), text.size() + 1}) EXPECT_EQ(strip(text, piece), body) << text;
}

TEST_F(AdaptorTest, PemStripperFeedsOpensslKeysToTheDecoder) {
    const std::string pem = qvtest::mustRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    qvtest::writeFile(path("key.pem"), pem);
    // The same key as unencrypted PKCS#8 in binary form, which is what the base64 body of the PEM
    // text encodes.
    const std::string der = qvtest::mustRun("openssl pkcs8 -topk8 -nocrypt -in '" + path("key.pem") + "' -outform DER");
    std::string decoded;
    // The line ends that the stripper leaves in do no harm, as the Base64 decoder skips characters
    // outside its alphabet.
    StringSource(pem, true, new PEMStripper(new Base64Decoder(new StringSink(decoded))));
    EXPECT_EQ(decoded, der);
}

}  // namespace
