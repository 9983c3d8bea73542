#pragma once
// A link between machine units that keeps shared variables and panel widgets in step on both ends.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/core/net/qvfsocket.h"
#include "frameworklib/core/net/share_records.h"
#include "frameworklib/core/var/link_list.h"

class QVFparm;
class QVFshvar;
struct ShareLinkList;

class QVFshare : public QVFsocket {
public:
    static constexpr std::uint16_t kBasePort = 51666;
    static constexpr int kQueueSlots = 128;
    static constexpr int kSlotSize = 128;
    static constexpr int kLinkNameSize = 40;
    static constexpr int kPanelWidgets = 2048;
    static constexpr int kLinkEndPauseMs = 2000;
    static constexpr int kSenderWaitMs = 1000;

    QVFshare();
    // A client link named before its variables are added (their names become "<link>|<name>").
    explicit QVFshare(const char* linkName);
    // A listener's copy for one connection: every field and the registrations, no queue or threads.
    QVFshare(const QVFshare& other);
    ~QVFshare() override;
    QVFshare* clone() const override;
    // Runs one accepted link: sender thread and link loop.
    void Serve() override;

    // Listens on kBasePort + unit for client links.
    bool Listen(std::uint32_t unit);
    // Connects to unit (127.0.0.1 when local, else "2.1.1.%d" with 100 + unit) on its own thread; with
    // time-out 0 it reconnects whenever the link ends.
    void StartClient(const char* linkName, std::uint32_t unit, bool local, std::uint32_t timeoutSeconds);
    // Ends a client link and its reconnects.
    void Stop();

    // Registrations of a client link, subscribed in this order on every connection.
    void AddVariable(const char* name, QVFshvar& variable, bool writeWanted);
    void AddWidget(const char* name, std::int32_t widgetId, bool writeWanted);
    // The parameter becomes a mirror of the remote one (re-initialised from its description).
    void AddParameter(const char* name, QVFparm& parameter, bool writeWanted);

    // Publication of widgets (variables publish themselves, see QVFshvar).
    static void ShareWidget(const char* name, std::int32_t widgetId);
    // Shares a parameter under a name of its own (copied), writable by other units when asked.
    static void ShareParameter(const char* shareName, QVFparm& parameter, bool writable);
    static QVFparm* FindSharedParameter(const char* name);
    static QVFshvar* FindSharedVariable(const char* name);
    static bool FindSharedWidget(const char* name, std::int32_t& widgetId);
    // The link list of a main-panel widget by control id; null outside the panel's range.
    static LinkList* WidgetLinks(std::int32_t widgetId);

    static void BroadcastVariable(LinkList& links, QVFshvar& variable, bool force);
    static void BroadcastEvent(LinkList& links, std::uint8_t value);
    static void BroadcastParameter(const ShareLinkList& links, QVFparm& parameter, bool force);
    static void SendParameter(QVFshare& link, QVFparm& parameter, std::uint64_t remoteHandle, bool force);
    static void SendVariable(QVFshare& link, QVFshvar& variable, std::uint64_t remoteHandle, bool force);
    static void SendEvent(QVFshare& link, std::int32_t widgetId, std::uint8_t value);
    // False when the list already holds its 8 entries.
    static bool AddLink(LinkList& list, QVFshare* link, std::uint64_t remoteHandle);
    static void RemoveLink(LinkList& list, QVFshare* link);
    static bool AddLink(ShareLinkList& list, QVFshare* link, std::uint64_t remoteHandle);
    static void RemoveLink(ShareLinkList& list, QVFshare* link);

    bool Ready() const { return ready_; }
    bool Running() const { return running_; }
    const char* LinkName() const { return linkName_; }
    std::uint32_t Unit() const { return unit_; }
    std::uint32_t WrittenCount() const;
    std::uint32_t SentCount() const;

    // Tests move the ports away from the machine's fixed ones and shorten the pause after a link ends.
    static void SetPortBase(std::uint16_t base);
    static void SetLinkEndPause(int milliseconds);

    // Fills bytes with what follows a header on the link; false when the link gives fewer.
    using PayloadReader = std::function<bool(std::uint8_t* bytes, std::size_t length)>;
    // Acts on one message of the peer (its 24-byte header, then read for what follows), as the link loop does.
    void HandleMessage(const std::uint8_t* header, const PayloadReader& read);

protected:
    // Where every message of this link goes out; the socket, unless a link is fed from memory.
    virtual bool Transmit(const void* data, std::size_t length);
    void SetServerSide(bool serverSide) { serverSide_ = serverSide ? 1 : 0; }
    void SetReady(bool ready) { ready_ = ready; }
    void OpenQueue();
    void CloseQueue();
    // Takes the oldest unsent message out of the queue into slot; its length, or 0 when none is waiting.
    std::size_t TakeQueued(std::uint8_t* slot);
    void SendRequests();
    // Removes this link from every list it joined on this connection.
    void LeaveJoinedLists();

private:
    enum RegistrationKind : std::uint8_t { kRegParameter = 0, kRegVariable = 1, kRegWidget = 2 };
    struct Registration {
        std::uint8_t kind = 0;
        std::uint8_t writeWanted = 0;
        std::string name;
        QVFshvar* variable = nullptr;
        std::int32_t widgetId = 0;
        QVFparm* parameter = nullptr;
    };
    // An object this connection added itself to, found again by handle or widget id when the link ends.
    struct Joined {
        std::uint8_t kind = 0;
        std::uint64_t key = 0;
    };

    void ClientThread();
    void RunLink();
    void SenderLoop();
    std::size_t TakeSlotLocked(std::uint8_t* slot);
    bool Enqueue(const std::uint8_t* bytes, std::size_t length);
    bool SendHeader(const qvf::share::ShareHeader& header, const std::uint8_t* record = nullptr,
                    std::size_t recordLength = 0);
    void ReplyError(qvf::share::ShareHeader header, std::int32_t code, const std::uint8_t* record);
    void OnSubscribeVariable(const qvf::share::ShareHeader& header, const std::uint8_t* record);
    void OnSubscribeWidget(const qvf::share::ShareHeader& header, const std::uint8_t* record);
    void OnSubscribeParameter(const qvf::share::ShareHeader& header, const std::uint8_t* record);
    void OnParameterDescription(const qvf::share::ShareHeader& header, const std::uint8_t* record);
    void OnParameterValue(const qvf::share::ShareHeader& header, const std::uint8_t* text, std::size_t length);
    void Join(std::uint8_t kind, std::uint64_t key);
    // Marks an object of this connection in one of its lists (requested_, settable_, described_).
    void Mark(std::vector<Joined>& list, std::uint8_t kind, std::uint64_t key);
    bool Marked(const std::vector<Joined>& list, std::uint8_t kind, std::uint64_t key);
    // A reply that links an object: the object was requested by this link and is not linked yet.
    bool Replied(std::uint8_t kind, std::uint64_t key);
    std::uint16_t Port() const;

    std::atomic<bool> running_{false};
    char linkName_[kLinkNameSize] = {};
    std::uint8_t serverSide_ = 0;
    std::vector<Registration> registrations_;
    std::uint32_t unit_ = 0;
    std::uint32_t timeout_ = 0;
    std::uint8_t local_ = 0;
    std::atomic<bool> ready_{false};

    mutable std::mutex queueMutex_;
    std::condition_variable queueSignal_;
    bool queueOpen_ = false;
    bool overrunRaised_ = false;
    std::uint8_t queue_[kQueueSlots][kSlotSize] = {};
    std::uint32_t written_ = 0;
    std::uint32_t sent_ = 0;

    std::mutex sendMutex_;  // link loop replies, requests and the sender share the socket
    // What this connection joined and may be told, all under joinedMutex_. A peer's reply counts only for a
    // request of this link (requested_), a value only for an object the peer may set (settable_: a client's own
    // registrations, on a server what was subscribed as writable), a description only once per parameter.
    std::mutex joinedMutex_;
    std::vector<Joined> joined_;
    std::vector<Joined> requested_;
    std::vector<Joined> settable_;
    std::vector<Joined> described_;
    std::atomic<bool> stopping_{false};
    std::thread clientThread_;
};
