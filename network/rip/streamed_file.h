#pragma once
// A file received in pieces that must survive a crash: the pieces go to a temporary file beside the target,
// which replaces the target only once flushed; then it is committed through the write filter. Until then
// the old file stays as it was, and an abandoned transfer leaves nothing behind.
#include <memory>
#include <string>

#include "network/rip/control_port.h"

namespace rip {
class StreamedFile : public FileSink {
public:
    // Null when the temporary file cannot be created (errno tells why).
    static std::unique_ptr<StreamedFile> Create(const std::string& path);
    ~StreamedFile() override;
    bool Write(const void* data, std::size_t size) override;
    bool Commit() override;

private:
    StreamedFile(std::string path, std::string temporary, int fd);
    std::string path_, temporary_;
    int fd_;
};
}  // namespace rip
