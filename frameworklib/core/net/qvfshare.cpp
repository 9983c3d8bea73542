/*
 * Keeps variables, parameters and panel widgets in step between two ends of a TCP link. A client
 * connects, sends its link name, one subscription per registration and an end marker; the server
 * adds the link to the link list of a found object and replies, which can let the client link its
 * own object back. Later changes go through a ring of fixed slots that a sender loop empties,
 * while requests and replies are written straight to the socket under the send mutex. A receiving
 * loop acts on one message after another and checks them against what this connection asked for or
 * joined. A link that ends must leave the lists it joined, since they hold plain pointers to it.
 */
#include "frameworklib/core/net/qvfshare.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/hooks/share_hooks.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/var/handle_table.h"
#include "frameworklib/core/var/qvfshvar.h"

namespace share = qvf::share;

namespace {

// Shared by the whole process and read at each use, so a change reaches only links that listen or
// connect afterwards.
std::atomic<std::uint16_t> g_portBase{QVFshare::kBasePort};
std::atomic<int> g_linkEndPauseMs{QVFshare::kLinkEndPauseMs};

struct SharedWidget {
    std::string name;
    std::int32_t id;
};
std::mutex g_widgetMutex;
std::vector<SharedWidget> g_sharedWidgets;
// Indexed by control id. The array never moves, so a pointer from WidgetLinks stays good while the
// program runs.
LinkList g_widgetLinks[QVFshare::kPanelWidgets];

// Tells how a Joined key is to be read: a handle for variables and parameters, a control id for
// widgets. The numbers differ from RegistrationKind, where a parameter is 0 and a widget 2, so the
// two enums must not be mixed.
enum JoinedKind : std::uint8_t { kJoinedVariable = 1, kJoinedWidget = 2, kJoinedParameter = 3 };

std::mutex g_parameterMutex;
std::vector<QVFparm*> g_sharedParameters;
// Each name has its own heap string because parameters keep its c_str(). Short strings hold their
// characters inside the object, so a plain vector of strings would leave those pointers dangling
// when it grows.
std::vector<std::unique_ptr<std::string>> g_shareNames;
// Parameters' link lists have no lock of their own: they are changed and read under this one.
std::mutex g_parameterLinksMutex;

// Runs without force, so links that are not ready yet are skipped; they get their first value from
// the forced broadcast of their subscription.
void broadcastChangedParameter(const ShareLinkList& links, QVFparm& parameter) {
    QVFshare::BroadcastParameter(links, parameter, false);
}

void installParameterBroadcast() { qvf::hooks::BroadcastParameter.Install(&broadcastChangedParameter); }

// The panel shows numbers in whole-number forms of 64 bits: a peer's number beyond them is refused.
constexpr double kShowableLimit = 9.2e18;

// The limit lies just under 2^63, about 9.223e18, so a number that passes still fits a signed
// 64-bit integer. NaN and infinities fail the first test.
bool Showable(double x) { return std::isfinite(x) && x >= -kShowableLimit && x <= kShowableLimit; }

// A text that reads as a number (as parameters read it: blanks, a sign, then the number) must be showable.
bool ShowableText(const std::string& text) {
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // from_chars takes no leading plus. Losing a minus here does no harm, as the limit is the same
    // on both sides of zero.
    if (p < end && (*p == '+' || *p == '-')) ++p;
    double x = 0;
    auto result = std::from_chars(p, end, x, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) return false;
    // A text without a number, such as "abc" or an empty one, passes. "12 mm" is judged by its 12,
    // while "inf" reads as a number and is turned down by Showable.
    return result.ec != std::errc() || Showable(x);
}

// Numbers a mirror can hold and show: in order and showable, its value text too.
bool Describable(const share::ParameterDescription& d) {
    // Depends on the order of the type values: beyond PARM_DATE is refused, above PARM_DOUBLE up
    // to PARM_DATE passes without number checks, and the rest must have sound limits.
    if (d.type > PARM_DATE) return false;
    if (d.type > PARM_DOUBLE) return true;
    for (double x : {d.minimum, d.defaultValue, d.maximum})
        if (!Showable(x)) return false;
    return d.minimum <= d.defaultValue && d.defaultValue <= d.maximum && ShowableText(d.displayText);
}

// Puts a zero after each choice, so "on" and "off" become the 7 characters on\0off\0. A parameter
// without choices gives an empty string.
std::string choiceList(const QVFparm& parameter) {
    std::string list;
    if (const char* const* choices = parameter.Choices())
        for (; *choices; ++choices) (list += *choices) += '\0';
    return list;
}

}  // namespace

QVFshare::QVFshare() { installParameterBroadcast(); }

QVFshare::QVFshare(const char* linkName) {
    installParameterBroadcast();
    std::snprintf(linkName_, sizeof linkName_, "%s", linkName ? linkName : "");
}

// Members not named here start from their defaults: not ready, nothing joined, queue closed. The
// registrations copy their pointers, so the copy refers to the same variables and parameters as
// the original.
QVFshare::QVFshare(const QVFshare& other)
    : QVFsocket(other),
      serverSide_(other.serverSide_),
      registrations_(other.registrations_),
      unit_(other.unit_),
      timeout_(other.timeout_),
      local_(other.local_) {
    std::memcpy(linkName_, other.linkName_, sizeof linkName_);
}

QVFshare::~QVFshare() {
    // The accept thread clones this object: it must end before the derived part goes.
    StopListening();
    // Destroying a std::thread that is still joinable terminates the program, and the client
    // thread works on this object's members, so it is joined while they exist.
    Stop();
}

QVFshare* QVFshare::clone() const { return new QVFshare(*this); }

void QVFshare::SetPortBase(std::uint16_t base) { g_portBase = base; }
void QVFshare::SetLinkEndPause(int milliseconds) { g_linkEndPauseMs = milliseconds; }
// With the default base, unit 3 gives port 51669. The sum is cut to 16 bits, so units above 13869
// would wrap round to low ports.
std::uint16_t QVFshare::Port() const { return static_cast<std::uint16_t>(g_portBase + unit_); }

// The fields are set before the socket starts listening, because the accept thread copies this
// object for each connection and the copies take them over.
bool QVFshare::Listen(std::uint32_t unit) {
    std::snprintf(linkName_, sizeof linkName_, "QVFshare");
    serverSide_ = 1;
    unit_ = unit;
    return QVFsocket::Listen("QVFshare", Port(), true, true);
}

// Returns without doing anything while an earlier client thread has not been joined. A thread that
// ended by itself still counts as joinable, so Stop() must come before a second start.
void QVFshare::StartClient(const char* linkName, std::uint32_t unit, bool local, std::uint32_t timeoutSeconds) {
    if (clientThread_.joinable()) return;
    std::snprintf(linkName_, sizeof linkName_, "%s", linkName ? linkName : "");
    unit_ = unit;
    local_ = local ? 1 : 0;
    timeout_ = timeoutSeconds;
    // The thread reads these plain fields without a lock, so they must be set before it is
    // created.
    serverSide_ = 0;
    stopping_ = false;
    ClearAbortConnect();
    clientThread_ = std::thread([this] { ClientThread(); });
}

// stopping_ is set before the waits are broken, so that ClientThread does not reconnect when it
// wakes. AbortConnect is for a pending connect, shutdown for a blocked receive and CloseQueue for
// the sender loop. With a connection up, the join also waits out the link-end pause, 2000 ms by
// default. The client thread must not call this, as a thread cannot join itself.
void QVFshare::Stop() {
    if (!clientThread_.joinable()) return;
    stopping_ = true;
    AbortConnect();
    int s = Socket();
    if (s != kNoSocket) ::shutdown(s, SHUT_RDWR);
    CloseQueue();
    clientThread_.join();
}

// The link name must be set before: with link "A", a variable "speed" is named "A|speed" here,
// while the request to the peer carries plain "speed". registrations_ has no lock and SendRequests
// walks it on the client thread, so add everything before StartClient.
void QVFshare::AddVariable(const char* name, QVFshvar& variable, bool writeWanted) {
    variable.SetWritable(writeWanted);
    char full[QVFshvar::kNameSize];
    std::snprintf(full, sizeof full, "%s|%s", linkName_, name ? name : "");
    variable.SetName(full);
    registrations_.push_back({kRegVariable, static_cast<std::uint8_t>(writeWanted ? 1 : 0), name ? name : "",
                              &variable, 0});
}

void QVFshare::AddWidget(const char* name, std::int32_t widgetId, bool writeWanted) {
    registrations_.push_back(
        {kRegWidget, static_cast<std::uint8_t>(writeWanted ? 1 : 0), name ? name : "", nullptr, widgetId});
}

void QVFshare::AddParameter(const char* name, QVFparm& parameter, bool writeWanted) {
    parameter.shareWritable = writeWanted;
    Registration r;
    r.kind = kRegParameter;
    r.writeWanted = writeWanted ? 1 : 0;
    r.name = name ? name : "";
    r.parameter = &parameter;
    registrations_.push_back(r);
}

// Names are cut to 39 characters, and the lookup compares the whole stored name, so a longer one
// is found only by its first 39. The parameter's address is kept, so it must stay alive as long as
// it can be looked up.
void QVFshare::ShareParameter(const char* shareName, QVFparm& parameter, bool writable) {
    std::lock_guard lock(g_parameterMutex);
    g_shareNames.push_back(std::make_unique<std::string>(std::string(shareName ? shareName : "").substr(0, kLinkNameSize - 1)));
    parameter.shareName = g_shareNames.back()->c_str();
    parameter.shareWritable = writable;
    g_sharedParameters.push_back(&parameter);
}

// When two parameters share a name, the one shared first is found.
QVFparm* QVFshare::FindSharedParameter(const char* name) {
    if (!name) return nullptr;
    std::lock_guard lock(g_parameterMutex);
    for (QVFparm* p : g_sharedParameters)
        if (p->shareName && std::strcmp(p->shareName, name) == 0) return p;
    return nullptr;
}

// count is the highest number of entries ever in use and freeSlots the gaps below it; gaps are
// filled before the list grows. With three links and the middle one removed, count is 3 and
// freeSlots 1; the next link goes to index 1 and the one after it to index 3. A link is not
// checked for being present already, so callers must not add it twice.
bool QVFshare::AddLink(ShareLinkList& list, QVFshare* link, std::uint64_t remoteHandle) {
    std::lock_guard lock(g_parameterLinksMutex);
    if (!list.entries) list.entries = new ShareLinkEntry[ShareLinkList::kCapacity]();
    const ShareLinkEntry entry{link, static_cast<std::int64_t>(remoteHandle)};
    if (list.freeSlots == 0) {
        if (list.count >= ShareLinkList::kCapacity) return false;
        list.entries[list.count++] = entry;
        return true;
    }
    for (int i = 0; i < list.count; ++i) {
        if (!list.entries[i].link) {
            list.entries[i] = entry;
            --list.freeSlots;
            return true;
        }
    }
    return false;
}

// Clears one entry per call and leaves count alone, so other entries keep their index and readers
// must skip null links.
void QVFshare::RemoveLink(ShareLinkList& list, QVFshare* link) {
    std::lock_guard lock(g_parameterLinksMutex);
    for (int i = 0; i < list.count; ++i) {
        if (list.entries[i].link == link) {
            list.entries[i] = {nullptr, 0};
            ++list.freeSlots;
            return;
        }
    }
}

// Holding the lock keeps a link from leaving the list, and then being destroyed, while it is being
// sent to. SendParameter puts the message in the queue and does not touch the socket. The mutex is
// not recursive, so nothing called from here may add or remove a parameter link.
void QVFshare::BroadcastParameter(const ShareLinkList& links, QVFparm& parameter, bool force) {
    std::lock_guard lock(g_parameterLinksMutex);
    for (int i = 0; i < links.count; ++i)
        if (QVFshare* link = links.entries[i].link)
            SendParameter(*link, parameter, static_cast<std::uint64_t>(links.entries[i].remoteHandle), force);
}

// The buffer starts as zeros and the text is cut one short of its field, so the peer finds a
// terminating zero. Header and field together must stay below kSlotSize, or Enqueue refuses the
// message.
void QVFshare::SendParameter(QVFshare& link, QVFparm& parameter, std::uint64_t remoteHandle, bool force) {
    if (!force && !link.ready_) return;
    std::uint8_t bytes[share::kHeaderSize + share::kValueTextSize] = {};
    share::ShareHeader header;
    header.kind = share::kParameterValue;
    header.textLength = share::kValueTextSize;
    header.handleA = remoteHandle;
    share::WriteHeader(header, bytes);
    const std::string text = parameter.TextCopy(true);
    const std::size_t n = std::min(text.size(), share::kValueTextSize - 1);
    if (n) std::memcpy(bytes + share::kHeaderSize, text.data(), n);
    link.Enqueue(bytes, sizeof bytes);
}

void QVFshare::ShareWidget(const char* name, std::int32_t widgetId) {
    std::lock_guard lock(g_widgetMutex);
    g_sharedWidgets.push_back({name ? name : "", widgetId});
}

QVFshvar* QVFshare::FindSharedVariable(const char* name) { return QVFshvar::Find(name); }

// The first widget shared under the name wins; widgetId is left untouched when none is found.
bool QVFshare::FindSharedWidget(const char* name, std::int32_t& widgetId) {
    std::lock_guard lock(g_widgetMutex);
    for (const auto& w : g_sharedWidgets) {
        if (w.name == name) {
            widgetId = w.id;
            return true;
        }
    }
    return false;
}

LinkList* QVFshare::WidgetLinks(std::int32_t widgetId) {
    if (widgetId < 0 || widgetId >= kPanelWidgets) return nullptr;
    return &g_widgetLinks[widgetId];
}

bool QVFshare::AddLink(LinkList& list, QVFshare* link, std::uint64_t remoteHandle) {
    return list.Add(link, remoteHandle);
}

void QVFshare::RemoveLink(LinkList& list, QVFshare* link) { list.Remove(link); }

void QVFshare::BroadcastVariable(LinkList& links, QVFshvar& variable, bool force) {
    links.ForEach([&](const LinkEntry& e) { SendVariable(*e.link, variable, e.remoteHandle, force); });
}

void QVFshare::BroadcastEvent(LinkList& links, std::uint8_t value) {
    links.ForEach([&](const LinkEntry& e) { SendEvent(*e.link, static_cast<std::int32_t>(e.remoteHandle), value); });
}

// force is for the first value after a subscription, when the link is not ready yet.
void QVFshare::SendVariable(QVFshare& link, QVFshvar& variable, std::uint64_t remoteHandle, bool force) {
    if (!force && !link.ready_) return;
    std::uint8_t bytes[share::kHeaderSize];
    share::ShareHeader header;
    header.kind = share::kVariableValue;
    header.handleA = remoteHandle;
    share::WriteHeader(header, bytes);
    std::uint8_t value[8] = {};
    variable.get(value);
    // The value travels in the last 8 of the 24 header bytes rather than as a payload, and
    // HandleMessage reads it from the same offset. It is copied after WriteHeader so that the
    // header fields do not overwrite it.
    std::memcpy(bytes + 16, value, std::min<std::size_t>(variable.Size(), sizeof value));
    link.Enqueue(bytes, sizeof bytes);
}

void QVFshare::SendEvent(QVFshare& link, std::int32_t widgetId, std::uint8_t value) {
    if (!link.ready_) return;
    std::uint8_t bytes[share::kHeaderSize];
    share::ShareHeader header;
    header.kind = share::kWidgetEvent;
    header.widgetValue = value;
    // Going through 32 unsigned bits keeps a negative id from filling the upper half of the 64-bit
    // handle with ones.
    header.handleA = static_cast<std::uint32_t>(widgetId);
    share::WriteHeader(header, bytes);
    link.Enqueue(bytes, sizeof bytes);
}

std::uint32_t QVFshare::WrittenCount() const {
    std::lock_guard lock(queueMutex_);
    return written_;
}

std::uint32_t QVFshare::SentCount() const {
    std::lock_guard lock(queueMutex_);
    return sent_;
}

// Setting both counters to zero drops whatever an earlier connection left unsent, so old values do
// not reach a new peer.
void QVFshare::OpenQueue() {
    std::lock_guard lock(queueMutex_);
    queueOpen_ = true;
    overrunRaised_ = false;
    written_ = sent_ = 0;
}

// The flag changes under the mutex, so a sender that has just tested it and is about to sleep
// cannot miss the wake-up.
void QVFshare::CloseQueue() {
    {
        std::lock_guard lock(queueMutex_);
        queueOpen_ = false;
    }
    queueSignal_.notify_all();
}

// Takes 1 to 127 bytes, because the last byte of a slot holds the length. True means that the
// message was queued, even if an older one had to give way.
bool QVFshare::Enqueue(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0 || length >= kSlotSize) return false;
    bool overrun = false;
    {
        std::lock_guard lock(queueMutex_);
        if (!queueOpen_) return false;
        // Both counters run on without being reduced to slot numbers. With written_ 130 and sent_
        // 2, 128 messages wait and the ring is full; sent_ becomes 3 and the new message goes to
        // slot 130 % 128 = 2, the one just given up. Unsigned subtraction stays right when the
        // counters wrap, and 128 divides 2^32, so the slot order does too.
        if (written_ - sent_ >= kQueueSlots) {
            // The sender copies a slot out before sending it, so the oldest unsent one is free to go.
            ++sent_;
            // The flag is cleared when the queue has run empty or is opened again, so a queue that
            // stays nearly full reports one error however many messages it loses.
            overrun = !overrunRaised_;
            overrunRaised_ = true;
        }
        std::uint8_t* slot = queue_[written_ % kQueueSlots];
        std::memcpy(slot, bytes, length);
        slot[kSlotSize - 1] = static_cast<std::uint8_t>(length);
        ++written_;
    }
    queueSignal_.notify_one();
    // Once per overrun: a flood would otherwise post one error per message.
    if (overrun) {
        Log("Queue Overrun! (%s)", linkName_);
        RaiseError(share::kErrorQueueOverrun, linkName_);
    }
    return true;
}

// The caller holds queueMutex_ and has checked that a message waits; otherwise sent_ would
// overtake written_ and the unsigned difference would become huge.
std::size_t QVFshare::TakeSlotLocked(std::uint8_t* slot) {
    std::memcpy(slot, queue_[sent_ % kQueueSlots], kSlotSize);
    ++sent_;
    if (written_ == sent_) overrunRaised_ = false;
    return slot[kSlotSize - 1] ? slot[kSlotSize - 1] : strnlen(reinterpret_cast<char*>(slot), kSlotSize - 1);
}

std::size_t QVFshare::TakeQueued(std::uint8_t* slot) {
    std::lock_guard lock(queueMutex_);
    if (!queueOpen_ || written_ == sent_) return 0;
    return TakeSlotLocked(slot);
}

// running_ lets RunLink see when this loop has stopped using the socket.
void QVFshare::SenderLoop() {
    running_ = true;
    std::uint8_t slot[kSlotSize];
    for (;;) {
        std::size_t length;
        {
            std::unique_lock lock(queueMutex_);
            queueSignal_.wait_for(lock, std::chrono::milliseconds(kSenderWaitMs),
                                  [this] { return !queueOpen_ || written_ != sent_; });
            // Tested before the count, so a closed queue ends the loop at once and messages still
            // waiting are not sent.
            if (!queueOpen_) break;
            if (written_ == sent_) continue;
            length = TakeSlotLocked(slot);
        }
        // Outside the queue lock, so a slow socket does not hold up threads that enqueue. A failed
        // send does not end the loop; the receiving side closes the queue when the connection is
        // gone.
        Transmit(slot, length);
    }
    running_ = false;
}

// The lock covers the whole message, since SendHeader and the sender loop write to the same socket
// from different threads.
bool QVFshare::Transmit(const void* data, std::size_t length) {
    std::lock_guard lock(sendMutex_);
    return SendAll(data, static_cast<int>(length)) == static_cast<int>(length);
}

// A null record goes with recordLength 0, as the bytes after the header are filled only from a
// record.
bool QVFshare::SendHeader(const share::ShareHeader& header, const std::uint8_t* record, std::size_t recordLength) {
    // Header and record go out in one piece, so no queued message can come between them.
    std::uint8_t bytes[share::kHeaderSize + share::kRecordSize];
    if (recordLength > share::kRecordSize) return false;
    WriteHeader(header, bytes);
    if (record) std::memcpy(bytes + share::kHeaderSize, record, recordLength);
    return Transmit(bytes, share::kHeaderSize + recordLength);
}

// The header is a copy of the request's, so handleA still tells the peer which object failed. The
// request's record goes back whole, because the peer reads a full record for this kind and logs
// the name in it.
void QVFshare::ReplyError(share::ShareHeader header, std::int32_t code, const std::uint8_t* record) {
    header.kind = share::kLinkError;
    header.valueB = static_cast<std::uint32_t>(code);
    SendHeader(header, record, share::kRecordSize);
}

void QVFshare::Join(std::uint8_t kind, std::uint64_t key) {
    std::lock_guard lock(joinedMutex_);
    joined_.push_back({kind, key});
}

void QVFshare::Mark(std::vector<Joined>& list, std::uint8_t kind, std::uint64_t key) {
    std::lock_guard lock(joinedMutex_);
    list.push_back({kind, key});
}

bool QVFshare::Marked(const std::vector<Joined>& list, std::uint8_t kind, std::uint64_t key) {
    std::lock_guard lock(joinedMutex_);
    for (const auto& j : list)
        if (j.kind == kind && j.key == key) return true;
    return false;
}

// The joined list is swapped out first, so joinedMutex_ is not held while the link lists take
// their own locks. Clearing the other three makes the next connection earn its permissions again
// through new requests.
void QVFshare::LeaveJoinedLists() {
    std::vector<Joined> joined;
    {
        std::lock_guard lock(joinedMutex_);
        joined.swap(joined_);
        requested_.clear();
        settable_.clear();
        described_.clear();
    }
    for (const auto& j : joined) {
        if (j.kind == kJoinedVariable) {
            share::WithHandle(j.key, share::HandleKind::Variable,
                              [this](void* object) { static_cast<QVFshvar*>(object)->links.Remove(this); });
        } else if (j.kind == kJoinedParameter) {
            share::WithHandle(j.key, share::HandleKind::Parameter,
                              [this](void* object) { RemoveLink(static_cast<QVFparm*>(object)->Links(), this); });
        } else if (LinkList* list = WidgetLinks(static_cast<std::int32_t>(j.key))) {
            list->Remove(this);
        }
    }
}

// The second test refuses a repeated reply, which would otherwise put this link in the list twice.
bool QVFshare::Replied(std::uint8_t kind, std::uint64_t key) {
    return Marked(requested_, kind, key) && !Marked(joined_, kind, key);
}

void QVFshare::OnSubscribeVariable(const share::ShareHeader& header, const std::uint8_t* record) {
    share::NameRecord request;
    share::ReadNameRecord(record, share::kRecordSize, request);
    QVFshvar* variable = FindSharedVariable(request.name.c_str());
    if (!variable) return ReplyError(header, share::kErrorNotFound, record);
    if (variable->TypeCode() != request.typeCode) return ReplyError(header, share::kErrorTypeMismatch, record);
    if (request.writeWanted && !variable->Writable()) return ReplyError(header, share::kErrorWriteNotAllowed, record);
    std::uint64_t handle = share::IssueHandle(variable, share::HandleKind::Variable);
    // The entry keeps the client's own handle: values sent to that client carry it, so it can find
    // its variable without a name.
    if (!AddLink(variable->links, this, header.handleA)) {
        Log("link list full (%s)", request.name.c_str());
        return ReplyError(header, share::kErrorLinkListFull, record);
    }
    // Needed as soon as the link is in the list: LeaveJoinedLists removes only what is recorded
    // here, and a forgotten entry would outlive the link.
    Join(kJoinedVariable, handle);
    if (variable->Writable()) Mark(settable_, kJoinedVariable, handle);
    share::ShareHeader reply = header;
    reply.kind = share::kVariableWritable;
    // Zero tells the client that the variable is read-only; it then does not link its own copy, so
    // its local changes are not sent back.
    reply.valueB = variable->Writable() ? handle : 0;
    SendHeader(reply);
    // The newcomer is not ready until its end marker arrives, so only a forced send reaches it.
    // The other links in the list get the value again as well.
    BroadcastVariable(variable->links, *variable, true);
}

void QVFshare::OnSubscribeWidget(const share::ShareHeader& header, const std::uint8_t* record) {
    share::NameRecord request;
    share::ReadNameRecord(record, share::kRecordSize, request);
    std::int32_t id = 0;
    LinkList* list = FindSharedWidget(request.name.c_str(), id) ? WidgetLinks(id) : nullptr;
    if (!list) return ReplyError(header, share::kErrorNotFound, record);
    // handleA is the client's control id and the reply below carries this side's id, so each end
    // addresses events by the other's number.
    if (!AddLink(*list, this, static_cast<std::uint32_t>(header.handleA))) {
        Log("link list full (%s)", request.name.c_str());
        return ReplyError(header, share::kErrorLinkListFull, record);
    }
    Join(kJoinedWidget, static_cast<std::uint64_t>(id));
    share::ShareHeader reply = header;
    reply.kind = share::kWidgetLinked;
    reply.valueB = static_cast<std::uint32_t>(id);
    SendHeader(reply);
}

// Unlike a variable, the parameter's type is not compared, because the client rebuilds its own
// from the description. That goes out before the reply that links the client's parameter, so the
// client has handled it by the time it links.
void QVFshare::OnSubscribeParameter(const share::ShareHeader& header, const std::uint8_t* record) {
    share::NameRecord request;
    share::ReadNameRecord(record, share::kRecordSize, request);
    QVFparm* parameter = FindSharedParameter(request.name.c_str());
    if (!parameter) return ReplyError(header, share::kErrorNotFound, record);
    std::uint64_t handle = share::IssueHandle(parameter, share::HandleKind::Parameter);
    if (!AddLink(parameter->Links(), this, header.handleA)) {
        Log("link list full (%s)", request.name.c_str());
        return ReplyError(header, share::kErrorLinkListFull, record);
    }
    Join(kJoinedParameter, handle);
    if (parameter->shareWritable) Mark(settable_, kJoinedParameter, handle);
    share::ParameterDescription d;
    d.type = parameter->Type();
    // A std::string cannot be built from a null pointer, so a missing format travels as an empty
    // text.
    d.format = parameter->Format() ? parameter->Format() : "";
    d.minimum = parameter->Min();
    d.defaultValue = parameter->Default();
    d.maximum = parameter->Max();
    d.value = parameter->Value();
    d.defaultText = parameter->DefaultText();
    d.displayText = parameter->TextCopy(true);
    d.excluded = parameter->Excluded() ? parameter->Excluded() : "";
    d.choices = choiceList(*parameter);
    std::uint8_t description[share::kRecordSize];
    share::WriteDescription(d, description);
    share::ShareHeader reply = header;
    reply.kind = share::kParameterDescription;
    SendHeader(reply, description, sizeof description);
    reply.kind = share::kParameterWritable;
    reply.valueB = parameter->shareWritable ? handle : 0;
    SendHeader(reply);
    BroadcastParameter(parameter->Links(), *parameter, true);
}

void QVFshare::OnParameterDescription(const share::ShareHeader& header, const std::uint8_t* record) {
    // The answer to this link's own request, once per connection.
    if (!Marked(requested_, kJoinedParameter, header.handleA) || Marked(described_, kJoinedParameter, header.handleA))
        return;
    // Marked before the record is checked, so a refused description uses up the one chance of this
    // connection.
    Mark(described_, kJoinedParameter, header.handleA);
    share::ParameterDescription d;
    if (!share::ReadDescription(record, share::kRecordSize, d) || !Describable(d)) {
        Log("parameter description refused (%s)", linkName_);
        return;
    }
    // Together with the zero that c_str() ends in, this closes the list with an empty text even if
    // the last choice came without a zero of its own.
    std::string choices = d.choices + '\0';
    share::WithHandle(header.handleA, share::HandleKind::Parameter, [&](void* object) {
        static_cast<QVFparm*>(object)->Reinit(static_cast<ParmType>(d.type), d.value, d.minimum, d.defaultValue,
                                              d.maximum, d.displayText.c_str(), d.defaultText.c_str(),
                                              d.format.c_str(), d.excluded.c_str(), choices.c_str());
    });
}

// Values count only for parameters marked settable. Text parameters take any text; for the others
// a number beyond the showable range is refused and the old value stays.
void QVFshare::OnParameterValue(const share::ShareHeader& header, const std::uint8_t* text, std::size_t length) {
    if (!Marked(settable_, kJoinedParameter, header.handleA)) return;
    std::string value = share::BoundedText(text, std::min(length, share::kValueTextSize));
    std::int32_t id = 0;
    bool refused = false;
    bool found = share::WithHandle(header.handleA, share::HandleKind::Parameter, [&](void* object) {
        auto* parameter = static_cast<QVFparm*>(object);
        refused = !parameter->IsText() && !ShowableText(value);
        if (refused) return;
        parameter->SetText(value.c_str(), false);
        // The id is taken out of the callback so that the panel command is posted after WithHandle
        // has returned.
        id = parameter->Id();
    });
    if (refused) {
        Log("parameter value refused (%s)", linkName_);
        return;
    }
    QVFapp* app = QVFapp::Instance();
    if (found && app) app->PostPanelCommand(-1, id);
}

void QVFshare::HandleMessage(const std::uint8_t* raw, const PayloadReader& read) {
    share::ShareHeader header;
    share::ReadHeader(raw, share::kHeaderSize, header);
    std::uint8_t record[share::kRecordSize];
    auto readRecord = [&](std::size_t length) { return read(record, length); };
    switch (header.kind) {
    case share::kLinkName:
        if (readRecord(share::kRecordSize))
            std::snprintf(linkName_, sizeof linkName_, "%s",
                          share::BoundedText(record, share::kRecordNameSize).c_str());
        break;
    case share::kSubscribeVariable:
        // The record is read before the side is checked, so a client that ignores the request
        // still takes its bytes off the stream and the next header starts in the right place.
        if (readRecord(share::kRecordSize) && serverSide_) OnSubscribeVariable(header, record);
        break;
    case share::kSubscribeParameter:
        if (readRecord(share::kRecordSize) && serverSide_) OnSubscribeParameter(header, record);
        break;
    case share::kSubscribeWidget:
        if (readRecord(share::kRecordSize) && serverSide_) OnSubscribeWidget(header, record);
        break;
    case share::kLinkError:
        if (readRecord(share::kRecordSize))
            Log("link error! (%s)", share::BoundedText(record, share::kRecordNameSize).c_str());
        break;
    case share::kParameterDescription:
        if (readRecord(share::kRecordSize)) OnParameterDescription(header, record);
        break;
    case share::kParameterValue: {
        // The length comes from the peer, so it is limited to what record can hold.
        std::size_t length = std::min<std::size_t>(header.textLength, share::kRecordSize);
        if (readRecord(length)) OnParameterValue(header, record, length);
        break;
    }
    case share::kParameterWritable:
        // The object is found by this side's handle in handleA, while the list entry stores the
        // peer's handle from valueB. Join runs only when AddLink found room, so the joined list
        // matches the link lists.
        if (header.valueB != 0 && Replied(kJoinedParameter, header.handleA)) {
            share::WithHandle(header.handleA, share::HandleKind::Parameter, [&](void* object) {
                if (AddLink(static_cast<QVFparm*>(object)->Links(), this, header.valueB))
                    Join(kJoinedParameter, header.handleA);
            });
        }
        break;
    case share::kVariableWritable:
        if (header.valueB != 0 && Replied(kJoinedVariable, header.handleA)) {
            share::WithHandle(header.handleA, share::HandleKind::Variable, [&](void* object) {
                if (AddLink(static_cast<QVFshvar*>(object)->links, this, header.valueB))
                    Join(kJoinedVariable, header.handleA);
            });
        }
        break;
    case share::kWidgetLinked: {
        // Kept as an unsigned 32-bit number in 64 bits, the form in which SendRequests marked it;
        // a sign-extended id would not match.
        std::uint64_t id = header.handleA & 0xFFFFFFFF;
        LinkList* list = WidgetLinks(static_cast<std::int32_t>(id));
        if (list && Replied(kJoinedWidget, id) && AddLink(*list, this, header.valueB & 0xFFFF)) Join(kJoinedWidget, id);
        break;
    }
    case share::kVariableValue:
        // The value came with the header, so nothing more is read. A server accepts it only for a
        // variable subscribed while writable, a client for the ones it registered.
        if (Marked(settable_, kJoinedVariable, header.handleA)) {
            share::WithHandle(header.handleA, share::HandleKind::Variable,
                              [&](void* object) { static_cast<QVFshvar*>(object)->set(raw + 16); });
        }
        break;
    case share::kWidgetEvent: {
        auto id = static_cast<std::int32_t>(header.handleA & 0xFFFFFFFF);
        QVFapp* app = QVFapp::Instance();
        // Events are checked against joined_ rather than settable_, as widgets are never marked
        // there.
        if (app && WidgetLinks(id) && Marked(joined_, kJoinedWidget, static_cast<std::uint32_t>(id)))
            app->PostPanelCommand(id, header.widgetValue);
        break;
    }
    case share::kEndOfRequests:
        // On a server, unforced changes start to flow here; until then only the forced first
        // values go to this client.
        ready_ = true;
        break;
    default:
        break;
    }
}

void QVFshare::RunLink() {
    int on = 1;
    // Messages are small and each should go out at once, so TCP must not hold them back to merge
    // them.
    setsockopt(Socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::uint8_t raw[share::kHeaderSize];
    const PayloadReader read = [this](std::uint8_t* bytes, std::size_t length) {
        return Receive(bytes, static_cast<int>(length), true) == static_cast<int>(length);
    };
    while (Receive(raw, share::kHeaderSize, true) == static_cast<int>(share::kHeaderSize)) HandleMessage(raw, read);
    // The link stays in its lists during the pause below, but unforced sends now pass it by.
    ready_ = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_linkEndPauseMs.load()));
    LeaveJoinedLists();
    if (!serverSide_) {
        // Unblock and end the sender before the socket goes.
        if (Socket() != kNoSocket) ::shutdown(Socket(), SHUT_RDWR);
        // On a client the sender loop runs on the client thread, which cannot end it by itself; on
        // a server, Serve closes the queue once this returns.
        CloseQueue();
        while (running_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Comes after the wait for running_, so the sender is no longer using the socket when it
        // is closed.
        Disconnect();
        RaiseError(share::kErrorConnectionLost, static_cast<std::int32_t>(unit_), linkName_);
    }
}

// The queue must be open before the sender starts, or its loop would see a closed queue and end at
// once. Closing it afterwards is what lets the join return.
void QVFshare::Serve() {
    serverSide_ = 1;
    ready_ = false;
    OpenQueue();
    std::thread sender([this] { SenderLoop(); });
    RunLink();
    CloseQueue();
    sender.join();
}

void QVFshare::SendRequests() {
    std::vector<std::uint8_t> record(share::kRecordSize, 0);
    auto request = [&](const share::ShareHeader& header, const share::NameRecord& name) {
        WriteNameRecord(name, record.data());
        return SendHeader(header, record.data(), record.size());
    };
    share::ShareHeader header;
    header.kind = share::kLinkName;
    share::NameRecord name;
    name.name = linkName_;
    request(header, name);
    for (const auto& r : registrations_) {
        // Both are reset for each registration, so a widget's request does not carry the type code
        // or size of the variable before it.
        header = {};
        name = {};
        name.name = r.name;
        name.writeWanted = r.writeWanted;
        // Marked before the request goes out: the link loop may see the answer before this returns.
        if (r.kind == kRegVariable) {
            header.kind = share::kSubscribeVariable;
            header.handleA = share::IssueHandle(r.variable, share::HandleKind::Variable);
            name.typeCode = r.variable->TypeCode();
            name.size = r.variable->Size();
            Mark(requested_, kJoinedVariable, header.handleA);
            // Set whether or not writing was wanted: that wish concerns changes sent from here,
            // while values from the server must always be let in.
            Mark(settable_, kJoinedVariable, header.handleA);
        } else if (r.kind == kRegParameter) {
            header.kind = share::kSubscribeParameter;
            header.handleA = share::IssueHandle(r.parameter, share::HandleKind::Parameter);
            Mark(requested_, kJoinedParameter, header.handleA);
            Mark(settable_, kJoinedParameter, header.handleA);
        } else if (r.kind == kRegWidget) {
            header.kind = share::kSubscribeWidget;
            header.handleA = static_cast<std::uint32_t>(r.widgetId);
            Mark(requested_, kJoinedWidget, header.handleA);
        }
        request(header, name);
    }
    header = {};
    header.kind = share::kEndOfRequests;
    SendHeader(header);
}

// With time-out 0 it connects again after each lost link or failed attempt until Stop(); any other
// time-out gives one connection at most.
void QVFshare::ClientThread() {
    RegisterLog("QVFshare");
    do {
        Log("client_thread started...");
        ready_ = false;
        // Needed in each round, because RunLink closed the queue when the previous connection
        // ended.
        OpenQueue();
        char host[32];
        if (local_)
            std::snprintf(host, sizeof host, "127.0.0.1");
        else
            std::snprintf(host, sizeof host, "2.1.1.%u", unit_ + 100);
        if (!Connect(linkName_, host, Port(), timeout_, false)) {
            if (timeout_ != 0 || stopping_) break;
            // In a do-while loop this jumps to the condition, so stopping_ is tested again before
            // the next attempt.
            continue;
        }
        // Receiving starts before the requests go out, so replies are read while later requests
        // are still being written.
        std::thread link([this] { RunLink(); });
        SendRequests();
        ready_ = true;
        // Occupies this thread until RunLink closes the queue. The join then waits until the
        // socket is disconnected, so the next Connect starts clean.
        SenderLoop();
        link.join();
    } while (timeout_ == 0 && !stopping_);
    CloseQueue();
}
