#pragma once
// Bridges between Crypto++ pipelines and the library's streams, buffers and blocks.
// Include only from .cpp files: it pulls in the cipher library's headers.
#include <cryptopp/filters.h>
#include <cryptopp/simple.h>

#include <boost/shared_ptr.hpp>

#include <string>

#include "corelib/io/buffer.h"
#include "corelib/io/istream.h"
#include "corelib/memory/block.h"

namespace CryptoPP {

// Name of the parameter that carries a boost::shared_ptr<qv::io::IStream>* into StreamStore.
inline const char* InputStreamPointerName() { return "InputStreamPointer"; }

class StreamStore : public Store, private FilterPutSpaceHelper, public NotCopyable {
public:
    StreamStore() = default;
    explicit StreamStore(boost::shared_ptr<qv::io::IStream> stream);

    lword MaxRetrievable() const override;
    lword Skip(lword skipMax = LWORD_MAX) override;
    size_t TransferTo2(BufferedTransformation& target, lword& transferBytes,
                       const std::string& channel = DEFAULT_CHANNEL, bool blocking = true) override;
    size_t CopyRangeTo2(BufferedTransformation& target, lword& begin, lword end = LWORD_MAX,
                        const std::string& channel = DEFAULT_CHANNEL, bool blocking = true) const override;

protected:
    void StoreInitialize(const NameValuePairs& parameters) override;

private:
    boost::shared_ptr<qv::io::IStream> m_stream;
    bool m_waiting = false;
};

class StreamSource : public SourceTemplate<StreamStore> {
public:
    StreamSource(boost::shared_ptr<qv::io::IStream> stream, bool pumpAll,
                 BufferedTransformation* attachment = NULLPTR);
};

// Writes everything it is given to a stream; a stream that takes nothing is an error.
class StreamLayerSink : public Sink {
public:
    explicit StreamLayerSink(boost::shared_ptr<qv::io::IStream> layer) : m_layer(std::move(layer)) {}
    size_t Put2(const byte* inString, size_t length, int messageEnd, bool blocking) override;
    bool IsolatedFlush(bool hardFlush, bool blocking) override;

private:
    boost::shared_ptr<qv::io::IStream> m_layer;
};

// Writes at the buffer's cursor; the buffer must outlive the sink.
class BufferSink : public Sink {
public:
    explicit BufferSink(qv::io::Buffer& target) : m_target(target) {}
    size_t Put2(const byte* inString, size_t length, int messageEnd, bool blocking) override;
    bool IsolatedFlush(bool hardFlush, bool blocking) override { return false; }

private:
    qv::io::Buffer& m_target;
};

class BufferSource : public StringSource {
public:
    BufferSource(const qv::io::Buffer& buffer, bool pumpAll)
        : StringSource(buffer.data(), buffer.size(), pumpAll) {}
};

class MemorySource : public StringSource {
public:
    MemorySource(const qv::memory::Block& block, bool pumpAll)
        : StringSource(block.data(), block.size(), pumpAll) {}
};

// Drops the armour lines of PEM text ("-----BEGIN ...-----", "-----END ...-----"); the body,
// its line breaks and any dash inside it pass unchanged.
class PEMStripper : public Unflushable<Filter> {
public:
    explicit PEMStripper(BufferedTransformation* attachment = NULLPTR);
    size_t Put2(const byte* inString, size_t length, int messageEnd, bool blocking) override;

private:
    void strip(const byte* in, size_t length, bool end);
    void endLine(bool terminated);

    bool m_lineStart = true;
    bool m_holding = false;    // the current line began with a dash and is held until it is known
    std::string m_held;
    std::string m_out;
};

}  // namespace CryptoPP
