#pragma once
// A file opened through the platform layer.
#include <cstdint>
#include <string>

#include "corelib/io/istream.h"
#include "corelib/system/iplatform.h"

namespace qv::io {

class File : public IStream {
public:
    // Open flags; append only counts together with write.
    static constexpr std::uint32_t kRead = 0x01;
    static constexpr std::uint32_t kWrite = 0x02;
    static constexpr std::uint32_t kAppend = 0x04;
    static constexpr std::uint32_t kText = 0x10;

    // Byte-order marks of writeBOM.
    static constexpr std::int32_t kBomUtf8 = 0;
    static constexpr std::int32_t kBomUtf16Le = 1;

    // The platform is asked for at most this much per read or write.
    static constexpr std::uint32_t kChunk = 0x100000;

    File() = default;
    File(const std::string& path, std::uint32_t flags);
    ~File() override;

    bool isOpen() override;
    bool close() override;
    std::uint32_t read(void* destination, std::uint32_t count) override;
    std::uint32_t write(const void* source, std::uint32_t count) override;
    bool seek(std::int64_t offset, std::int32_t origin) override;
    std::int64_t tell() override;
    std::int64_t size() override;
    bool flush() override;

    virtual bool open(const std::wstring& path, std::uint32_t flags);
    virtual bool open(const std::string& path, std::uint32_t flags);
    virtual bool writeBOM(std::int32_t kind);
    virtual bool eof();

    bool getFileTimes(boost::posix_time::ptime* created, boost::posix_time::ptime* modified,
                      boost::posix_time::ptime* accessed);
    static bool getFileTimes(const std::string& path, boost::posix_time::ptime* created,
                             boost::posix_time::ptime* modified, boost::posix_time::ptime* accessed);

    // The mode text the platform gets for these flags; empty when neither read nor write is asked.
    static std::string modeString(std::uint32_t flags);

private:
    system::file_handle_t handle_ = nullptr;
};

}  // namespace qv::io
