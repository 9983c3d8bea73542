/*
 * Lets Crypto++ pipelines read from and write to the library's streams and buffers, and strips PEM
 * armour on the way. On the input side, a source hands its stream pointer to a store through named
 * parameters, and pumping then pulls blocks from the stream straight into the next filter. On the
 * output side, sinks push bytes into a stream or buffer and turn a failed write into an exception,
 * which ends the pump. The store keeps no position of its own: it works at the stream's cursor, so
 * moving that cursor elsewhere changes what the pipeline sees next.
 */
#include "corelib/crypt/cryptopp_adaptors.h"

#include <cryptopp/fltrimpl.h>

#include <algorithm>

namespace CryptoPP {

namespace {
constexpr size_t kTempSpace = 1024;
// Stream and buffer calls count bytes in 32 bits, so larger requests are capped here before the
// narrowing casts.
constexpr size_t kMaxTransfer = 0xFFFFFFFFu;
}  // namespace

StreamStore::StreamStore(boost::shared_ptr<qv::io::IStream> stream) {
    StoreInitialize(MakeParameters(InputStreamPointerName(), &stream));
}

// Drops the old stream first, so that parameters without the pointer leave the store empty, which
// the other methods treat as zero bytes available. The parameter holds the address of a
// shared_ptr; copying what it points to gives the store its own share of the stream.
void StreamStore::StoreInitialize(const NameValuePairs& parameters) {
    m_stream.reset();
    m_waiting = false;
    boost::shared_ptr<qv::io::IStream>* stream = nullptr;
    if (parameters.GetValue(InputStreamPointerName(), stream) && stream) m_stream = *stream;
}

lword StreamStore::MaxRetrievable() const {
    if (!m_stream) return 0;
    const std::int64_t left = m_stream->remaining();
    // A negative remainder cast to the unsigned lword would become a huge count, so it is reported
    // as zero.
    return left > 0 ? static_cast<lword>(left) : 0;
}

lword StreamStore::Skip(lword skipMax) {
    if (!m_stream) return 0;
    // Never past the end: a file would let us, and the skipped count would then be fiction.
    const lword count = std::min(skipMax, MaxRetrievable());
    const std::int64_t before = m_stream->tell();
    if (!m_stream->seek(static_cast<std::int64_t>(count), qv::io::IStream::kFromCurrent))
        throw InvalidArgument("StreamStore: seek error");
    // Reports the distance the cursor really moved: with 10 bytes left, a request for 50 is cut to
    // 10 and returns 10.
    return static_cast<lword>(m_stream->tell() - before);
}

size_t StreamStore::TransferTo2(BufferedTransformation& target, lword& transferBytes, const std::string& channel,
                                bool blocking) {
    if (!m_stream) {
        transferBytes = 0;
        return 0;
    }
    // transferBytes is the request on entry and the delivered count on return; it grows only after
    // the target has accepted a block.
    lword wanted = transferBytes;
    transferBytes = 0;
    bool dry = false;
    while (wanted > 0) {
        byte* space = nullptr;
        size_t spaceSize = 0;
        // Reading straight into the target's own space saves a copy. If the target offers none, a
        // 1024-byte scratch block is allocated, and once it exists later rounds and calls use it
        // without asking again. A request for 5000 bytes then takes four reads of 1024 and one of
        // 904, provided each read is filled.
        if (m_tempSpace.size() > 0) {
            space = m_tempSpace;
            spaceSize = m_tempSpace.size();
        } else {
            spaceSize = static_cast<size_t>(std::min<lword>(wanted, kMaxTransfer));
            space = target.ChannelCreatePutSpace(channel, spaceSize);
            if (!space || spaceSize == 0) {
                m_tempSpace.New(kTempSpace);
                space = m_tempSpace;
                spaceSize = m_tempSpace.size();
            }
        }
        const auto ask = static_cast<std::uint32_t>(std::min<lword>({spaceSize, wanted, kMaxTransfer}));
        const std::uint32_t got = m_stream->read(space, ask);
        if (got == 0) {
            dry = true;
            break;
        }
        const size_t refused = target.ChannelPutModifiable2(channel, space, got, 0, blocking);
        if (refused != 0) {
            m_waiting = true;
            return refused;
        }
        transferBytes += got;
        wanted -= got;
    }
    // A read of zero bytes is the normal end when nothing remains, and the caller sees the shorter
    // count. If the stream still reports bytes left, the zero meant a failure.
    if (dry && wanted > 0 && m_stream->remaining() != 0) throw Exception(Exception::IO_ERROR, "StreamStore: read error");
    return 0;
}

size_t StreamStore::CopyRangeTo2(BufferedTransformation& target, lword& begin, lword end, const std::string& channel,
                                 bool blocking) const {
    if (!m_stream || begin >= end) return 0;
    // Looking at a single byte at the cursor is done with peek, which spares the two seeks. An
    // accepted byte (answer 0) moves begin to 1; a refused one (answer 1) leaves it at 0.
    if (begin == 0 && end == 1) {
        byte b;
        if (m_stream->peek(&b, 1) == 0) return 0;
        const size_t answer = target.ChannelPut(channel, b, blocking);
        begin += 1 - answer;
        return answer;
    }
    const std::int64_t start = m_stream->tell();
    const std::int64_t size = m_stream->size();
    // begin counts from the cursor, not from the start of the stream: with size 100 and cursor 40,
    // a begin of 60 or more has nothing to copy.
    if (begin >= static_cast<lword>(std::max<std::int64_t>(size - start, 0))) return 0;
    if (!m_stream->seek(start + static_cast<std::int64_t>(begin), qv::io::IStream::kFromStart))
        throw Exception(Exception::IO_ERROR, "StreamStore: seek error");
    // The stream goes back where it was, whatever the transfer does.
    struct Restore {
        qv::io::IStream& stream;
        std::int64_t at;
        ~Restore() { stream.seek(at, qv::io::IStream::kFromStart); }
    } restore{*m_stream, start};
    // The method is const for its callers, yet it has to reuse TransferTo2, which moves the
    // cursor; the guard above undoes that move.
    auto* self = const_cast<StreamStore*>(this);
    lword count = end - begin;
    const size_t answer = self->TransferTo2(target, count, channel, blocking);
    begin += count;
    if (answer != 0) self->m_waiting = false;
    return answer;
}

StreamSource::StreamSource(boost::shared_ptr<qv::io::IStream> stream, bool pumpAll, BufferedTransformation* attachment)
    : SourceTemplate<StreamStore>(attachment) {
    // The address of the local parameter is enough, because the store copies the shared_ptr during
    // this call, before any pumping.
    SourceInitialize(pumpAll, MakeParameters(InputStreamPointerName(), &stream));
}

size_t StreamLayerSink::Put2(const byte* inString, size_t length, int messageEnd, bool blocking) {
    // A short write is retried with the rest; only a write that takes nothing fails.
    while (length > 0) {
        const auto chunk = static_cast<std::uint32_t>(std::min<size_t>(length, kMaxTransfer));
        // A missing layer counts as a write of zero bytes, so data sent to it throws instead of
        // vanishing.
        const std::uint32_t put = m_layer ? m_layer->write(inString, chunk) : 0;
        if (put == 0) throw Exception(Exception::IO_ERROR, "layer write error");
        inString += put;
        length -= put;
    }
    return 0;
}

bool StreamLayerSink::IsolatedFlush(bool hardFlush, bool blocking) {
    if (m_layer) m_layer->flush();
    return false;
}

size_t BufferSink::Put2(const byte* inString, size_t length, int messageEnd, bool blocking) {
    if (length == 0) return 0;
    // Unlike the stream sink there is no retry: the buffer must take the whole block in one write,
    // and the length must fit in 32 bits.
    if (length > kMaxTransfer || m_target.write(inString, static_cast<std::uint32_t>(length)) != length)
        throw Exception(Exception::IO_ERROR, "buffer write error");
    return 0;
}

PEMStripper::PEMStripper(BufferedTransformation* attachment) { Detach(attachment); }

namespace {
constexpr char kArmour[] = "-----";
constexpr size_t kArmourLength = sizeof(kArmour) - 1;

// The length test stops the opening and closing dashes from sharing characters: seven dashes begin
// and end with five but are no armour, while ten are.
bool isArmour(const std::string& line) {
    return line.size() >= 2 * kArmourLength && line.compare(0, kArmourLength, kArmour) == 0 &&
           line.compare(line.size() - kArmourLength, kArmourLength, kArmour) == 0;
}
}  // namespace

// Settles a held line. A trailing '\r' is set aside first, as it would hide the closing dashes
// from the test, and is then put back. The line break is emitted even when the armour is dropped,
// so "-----END X-----\r\n" leaves "\r\n".
void PEMStripper::endLine(bool terminated) {
    const bool carriageReturn = !m_held.empty() && m_held.back() == '\r';
    if (carriageReturn) m_held.pop_back();
    if (!isArmour(m_held)) m_out += m_held;
    if (carriageReturn) m_out.push_back('\r');
    if (terminated) m_out.push_back('\n');
    m_held.clear();
    m_holding = false;
    m_lineStart = true;
}

// Only a line starting with a dash is held back; other characters go straight to m_out. The state
// lives in members, so an armour line split over several calls is still recognised.
void PEMStripper::strip(const byte* in, size_t length, bool end) {
    for (size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(in[i]);
        if (m_holding) {
            if (c == '\n')
                endLine(true);
            else
                m_held += c;
            continue;
        }
        if (m_lineStart && c == '-') {
            m_holding = true;
            m_lineStart = false;
            m_held.assign(1, c);
            continue;
        }
        m_out += c;
        m_lineStart = c == '\n';
    }
    // The last line may have no '\n', so the message end settles it; the next message then begins
    // at a line start.
    if (end && m_holding) endLine(false);
    if (end) m_lineStart = true;
}

// The resumable-step macros fall through from one output site to the next on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
size_t PEMStripper::Put2(const byte* inString, size_t length, int messageEnd, bool blocking) {
    FILTER_BEGIN
        m_out.clear();
        // When the output below blocks, the next call resumes at that site and skips this step.
        // The stripped text must therefore stay in the member m_out, and the input is not stripped
        // twice.
        strip(inString, length, messageEnd != 0);
        FILTER_OUTPUT(1, reinterpret_cast<const byte*>(m_out.data()), m_out.size(), messageEnd);
    FILTER_END_NO_MESSAGE_END
}
#pragma GCC diagnostic pop

}  // namespace CryptoPP
