#pragma once
// Named TCP and UDP endpoint: a listener serves every accepted connection on a clone of itself.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "frameworklib/core/net/qvfclonable.h"

// Sender address of a datagram, or its destination.
struct QVFaddress {
    sockaddr_in address{};
    socklen_t length = sizeof(sockaddr_in);
};

class QVFsocket : public QVFclonable {
public:
    static constexpr int kNoSocket = -1;
    static constexpr int kNameSize = 32;
    static constexpr int kListenBacklog = 5;
    // Connection threads of one listener; further connections wait in the backlog.
    static constexpr int kMaxConnectionThreads = 64;
    static constexpr int kConnectRetryPauseMs = 500;

    QVFsocket();
    // The copy gets no socket and empty buffers; it keeps the name, the connected flag and the log source.
    QVFsocket(const QVFsocket& other);
    QVFsocket& operator=(const QVFsocket&) = delete;
    ~QVFsocket() override;

    QVFsocket* clone() const override;
    // Serves one accepted connection, or the datagram socket of OpenUdp; the socket is closed by the caller.
    virtual void Serve();

    bool Listen(const char* name, std::uint16_t port, bool threaded, bool registerLog);
    bool Connect(const char* name, const char* host, std::uint16_t port, std::uint32_t timeoutSeconds, bool registerLog);
    void Disconnect();
    // Ends both directions of the connection but keeps the handle, so a thread blocked in Receive on
    // it wakes with an error instead of reading from a reused descriptor; the serving thread closes it.
    void Shutdown();
    std::uint8_t IsConnected() const { return connected_; }

    // Bytes stored, 0 on a receive time-out, -1 on an error or a closed connection.
    int Receive(void* buffer, int length, bool waitForAll);
    // Bytes taken, or -1; length 0 sends the text up to its terminating zero.
    int SendAll(const void* data, int length);
    int SendInt(std::uint32_t value, int length);
    int SetReceiveTimeout(int milliseconds);
    int SetSendTimeout(int milliseconds);
    // The kernel's send buffer; Linux keeps its own minimum (a few kilobytes) whatever is asked.
    int SetSendBufferSize(int bytes);
    char* SetReceiveBuffer(int size);
    void EnableAsyncSend(std::uint32_t size);

    bool OpenUdp(const char* name, std::uint16_t port, bool registerLog);
    int ReceiveFrom(QVFaddress& from, void* buffer, int size);
    int SendTo(const QVFaddress& to, const void* data, int length);

    void CopyIdentity(const QVFsocket& other);
    int Reset();

    const char* Name() const { return name_; }
    std::int32_t LogSource() const { return logSource_; }
    int Socket() const { return socket_; }
    // The port a listener or datagram socket is bound to (the one chosen for port 0).
    std::uint16_t LocalPort() const;
    // Ends the accept thread and the connections it started; the destructor does it too.
    void StopListening();
    // Makes a running or later Connect give up at its next attempt.
    void AbortConnect() { abortConnect_ = true; }

protected:
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SetName(const char* name);
    void CloseSocket();
    // Registers name as this object's log source.
    void RegisterLog(const char* name);
    void ClearAbortConnect() { abortConnect_ = false; }
    // Gives this object an accepted or datagram socket.
    void AttachSocket(int socket) { socket_ = socket; }

private:
    struct ServerState;
    struct AsyncSend;

    void AcceptLoop();
    static void ServeClone(const std::shared_ptr<ServerState>& state, QVFsocket* clone);
    int ReceiveFailure(char* out, int stored);
    bool SendDirect(const char* data, std::size_t length);
    bool WaitPreviousSend();
    bool FlushSendBuffer();

    int socket_ = kNoSocket;
    std::uint8_t connected_ = 0;
    std::int32_t logSource_ = 0;
    char name_[kNameSize] = {};
    std::uint8_t threaded_ = 0;

    int readPosition_ = 0;
    int buffered_ = 0;
    int bufferSize_ = 0;
    std::unique_ptr<char[]> receiveBuffer_;
    // Bytes of a request cut short by a time-out, handed out first by the next Receive.
    std::vector<char> carry_;

    std::unique_ptr<AsyncSend> async_;
    std::shared_ptr<ServerState> server_;
    std::atomic<bool> abortConnect_{false};
    std::uint16_t boundPort_ = 0;
};
