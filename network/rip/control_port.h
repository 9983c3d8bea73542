#pragma once
// The control port (TCP 9102): 16-byte command words, some followed by data, each answered by one reply
// byte. The session reads and writes through functions and acts through a back end, so a test or a fuzz
// target runs the protocol with a recording back end.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/rip/status_port.h"
#include "network/rip/status_push.h"
#include "network/rip/status_records.h"

namespace rip {
constexpr int kCommandWordSize = 16;
constexpr int kCopyPathSize = 64;
constexpr int kVersionTextSize = 16;
constexpr std::uint8_t kReadyByte = 1;
// Above these the connection is closed: nothing of that size belongs on the machine.
constexpr std::uint32_t kMaxUpdateBytes = 1u << 30;
constexpr std::uint32_t kMaxCopyBytes = 64u << 20;
// Data arrives and goes to the file in pieces of this size.
constexpr std::size_t kTransferPiece = 64 * 1024;
// Below the data root ("C:"), where "fw_update" stores the package.
constexpr const char* kUpdateFolder = "Updates";
constexpr const char* kUpdatePackagePath = "Updates/fw_update.pkg";
constexpr const char* kVluxtorVersionName = "Vluxtor";
constexpr const char* kAdminsFile = "admins.dat";
constexpr int kUpdateResult = 5;

// A file being received: written to a temporary file beside its target, which it replaces only at Commit.
class FileSink {
public:
    virtual ~FileSink() = default;  // an uncommitted file is removed
    virtual bool Write(const void* data, std::size_t size) = 0;
    // Flushes the file, moves it over the target and commits it through the write filter.
    virtual bool Commit() = 0;
};

// A connection's place in the status push.
class PushWaiter {
public:
    virtual ~PushWaiter() = default;
    virtual PushWake Wait() = 0;
};

class ControlPortBackEnd {
public:
    virtual ~ControlPortBackEnd() = default;
    virtual bool EnterLocalMode() = 0;
    virtual std::int32_t JobState() = 0;
    // A writer of the file at path below the data root; null when it cannot be created.
    virtual std::unique_ptr<FileSink> CreateFile(const std::string& path) = 0;
    // Whether the file at path below the data root reads as an update package.
    virtual bool IsUpdatePackage(const std::string& path) = 0;
    virtual void RemoveFile(const std::string& path) = 0;
    virtual void EndPanelLoop(int result) = 0;
    // Reloads both user lists from "admins.dat" and "users.dat".
    virtual void LoadUsers() = 0;
    virtual void AddVersion(const std::string& name, const std::string& text) = 0;
    virtual bool EmbeddedEdition() = 0;
    virtual void SetClock(std::int64_t utcSeconds, int milliseconds) = 0;
    virtual ConfigurationRecord Configuration() = 0;
    virtual SystemTimeRecord UtcNow() = 0;
    // Null when the status push is off.
    virtual std::unique_ptr<PushWaiter> RegisterPush() = 0;
    // The control-port lock: file writes, the package and the clock, one connection at a time.
    virtual std::mutex& Lock() = 0;
    virtual void Log(const char* text) = 0;
};

// The path of a "copyfile" path field below the data root, or nullopt with the reason: the field must end
// within its 64 bytes, and the path must stay in the data root (relative, or "C:/"; no "..").
std::optional<std::string> CopyFileTarget(const std::uint8_t (&field)[kCopyPathSize], std::string& reason);

// Whether the command word starts with the command's name.
bool MatchesCommand(const std::uint8_t (&word)[kCommandWordSize], const char* name);

class ControlPortSession {
public:
    ControlPortSession(ControlPortBackEnd& backEnd, PortReader read, PortWriter write);
    // One command and its reply; false once the connection is to be closed.
    bool Round();
    void Run();

private:
    // Each handler gives the reply byte, or nullopt when the connection ends without one.
    using Reply = std::optional<std::uint8_t>;
    Reply local();
    Reply fwUpdate();
    Reply copyFile();
    Reply setDate();
    Reply vlConnect();
    bool readData(void* buffer, int count);
    // Receives length bytes into sink (or drops them when there is none); false when the connection failed.
    // written: every byte went into the sink.
    bool receiveInto(FileSink* sink, std::uint32_t length, bool& written);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    ControlPortBackEnd& backEnd_;
    PortReader read_;
    PortWriter write_;
};
}  // namespace rip

// Serves one control-port connection until it ends.
int NETW_ControlPortThread(int socket);
