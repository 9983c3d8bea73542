#pragma once
// The status port (TCP 9101): a client sends one request byte and gets a uint16 length and a record (the
// backup has a uint32 size of its own). The session reads and writes through functions and takes its
// records from a source, so a test or a fuzz target serves requests without a machine behind them.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "network/rip/status_records.h"

namespace rip {
// count bytes exactly: count, 0 (a time-out) or -1 (connection lost).
using PortReader = std::function<int(void* buffer, int count)>;
// All count bytes: count, or -1.
using PortWriter = std::function<int(const void* data, int count)>;

class StatusSource {
public:
    virtual ~StatusSource() = default;
    virtual StatusRecord Status() = 0;
    virtual InkInfoRecord Inks() = 0;
    // The backup image's bytes, empty when none could be built.
    virtual std::vector<std::uint8_t> Backup() = 0;
    virtual MachineInfoRecord MachineInfo() = 0;
    virtual std::vector<PrintModeRecord> Modes() = 0;
    virtual ConfigurationRecord Configuration() = 0;
    virtual void Log(const char* text) = 0;
};

// Lines received and data lines needed of the running job; the print engine's unless a test sets its own
// (an empty function puts the print engine's back).
using JobLines = std::function<std::pair<std::uint32_t, std::int32_t>()>;
void SetJobLinesSource(JobLines source);

// The machine's own values: the application, the machine controller and the print engine.
class MachineStatusSource : public StatusSource {
public:
    StatusRecord Status() override;
    InkInfoRecord Inks() override;
    std::vector<std::uint8_t> Backup() override;
    MachineInfoRecord MachineInfo() override;
    std::vector<PrintModeRecord> Modes() override;
    ConfigurationRecord Configuration() override;
    void Log(const char* text) override;
};

class StatusPortSession {
public:
    StatusPortSession(StatusSource& source, PortReader read, PortWriter write);
    // One request and its reply; false once the connection is to be closed.
    bool Round();
    void Run();

private:
    bool reply(const void* record, int size);

    StatusSource& source_;
    PortReader read_;
    PortWriter write_;
};
}  // namespace rip

namespace rip {
// A send that waits longer than the limit fails, so a client that stops reading ends its session.
void SetSendTimeout(int socket);
// NETW_ReceiveExact and NETW_SendAll on a connection's socket.
PortReader SocketReader(int socket);
PortWriter SocketWriter(int socket);
}  // namespace rip

int NETW_StatusPortSession(int socket);
