#pragma once
// A simulated bus device: an object dictionary with the device's behaviour around it. The same model is
// hosted in-process behind a driver's node (stepped tests), as a CANopen node on the CAN bus, or behind a
// gateway line; the host carries frames, the model decides what they mean.
//
// What the model does:
//   - SDO reads and writes on its dictionary (access rights, sizes, value limits, abort codes);
//   - receive and transmit PDOs by the communication and mapping objects the driver writes (0x1400.., 0x1600..,
//     0x1800.., 0x1A00..; up to 512 each; bit-wide mapping entries; dummy entries 0x0001-0x0007 in receive
//     PDOs). A mapping that names a missing object, one that cannot be written or read, or more than 64 bits
//     is refused when its entry count (sub 0) is written, so a driver's mapping fault shows as a failed SDO;
//   - write hooks for SDO and PDO writes, commands that fall back to 0 after a delay, "save" (0x1010 sub 1
//     with "save", or save()) and reboot;
//   - step(now): simulated time for timers, event-timer PDOs and the model's own physics (onStep);
//   - emergency messages, NMT state;
//   - fault switches: silent, SDO abort or time-out per object, EMCY now, stuck bits (named handshakes),
//     forced (out-of-range) values.
//
// A personality (a drive, a board, a PLC) is a subclass that adds objects, hooks and onStep, or only data:
// a dictionary description plus hooks registered by its factory.
//
// Thread safety: every public call takes the model's lock; hooks and sinks run under it and may call the
// model again. Sinks must not wait for another thread that may be calling into the model.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/canopen/object_dictionary.h"

namespace qv::sim {

// SDO abort codes a model answers with.
namespace sdoabort {
constexpr std::uint32_t kTimeout = 0x05040000;
constexpr std::uint32_t kUnsupportedAccess = 0x06010000;
constexpr std::uint32_t kWriteOnly = 0x06010001;
constexpr std::uint32_t kReadOnly = 0x06010002;
constexpr std::uint32_t kNoObject = 0x06020000;
constexpr std::uint32_t kCannotMap = 0x06040041;
constexpr std::uint32_t kMapTooLong = 0x06040042;
constexpr std::uint32_t kLength = 0x06070010;
constexpr std::uint32_t kNoSub = 0x06090011;
constexpr std::uint32_t kValueTooHigh = 0x06090031;
constexpr std::uint32_t kValueTooLow = 0x06090032;
constexpr std::uint32_t kGeneral = 0x08000000;
// Not a CANopen code: the model gives no answer at all, the host lets the client time out.
constexpr std::uint32_t kNoAnswer = 0xFFFFFFFFu;
}  // namespace sdoabort

enum class NmtState : std::uint8_t { BootUp = 0x00, Stopped = 0x04, Operational = 0x05, PreOperational = 0x7F };
enum class WriteSource { Sdo, Pdo };

struct Emergency {
    std::uint16_t code = 0;
    std::uint8_t reg = 0;
    std::uint8_t data[5] = {};
};

// A write that reached the dictionary. The hook sees the stored value; a non-zero answer (an abort code)
// puts the old value back and, for an SDO, refuses the transfer.
struct WriteEvent {
    std::uint16_t index;
    std::uint8_t sub;
    WriteSource source;
    std::uint64_t oldValue;  // numeric entries; 0 for strings and domains
    std::uint64_t value;
    const std::vector<std::uint8_t>& bytes;
};

// One SDO write the model accepted, for golden traces of a driver's configuration.
struct SdoWrite {
    std::uint16_t index;
    std::uint8_t sub;
    std::vector<std::uint8_t> bytes;
};

class DeviceModel {
public:
    static constexpr int kAnySub = -1;
    // How long a silent device waits for its guarding before it gives the master up.
    static constexpr std::int64_t kLifeTimeUs = 600'000;
    static constexpr int kMaxPdos = 512;

    using WriteHook = std::function<std::uint32_t(const WriteEvent&)>;
    using ReadHook = std::function<void(std::uint16_t index, std::uint8_t sub)>;
    using PdoSink = std::function<void(int number, const std::uint8_t* data, std::size_t length)>;
    using EmergencySink = std::function<void(const Emergency&)>;
    using BootSink = std::function<void()>;

    DeviceModel(ObjectDictionary dictionary, std::uint8_t nodeId);
    virtual ~DeviceModel();
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // A model of a dictionary description (see ObjectDictionary); null with the reason in `error`.
    static std::unique_ptr<DeviceModel> fromDescription(std::string_view description, std::uint8_t nodeId,
                                                        std::string* error = nullptr);

    std::uint8_t nodeId() const { return nodeId_; }

    // --- Dictionary, the device's own side (no access checks, no hooks; event PDOs follow the change) ---
    std::optional<std::uint64_t> value(std::uint16_t index, std::uint8_t sub) const;
    std::vector<std::uint8_t> bytes(std::uint16_t index, std::uint8_t sub) const;
    bool setValue(std::uint16_t index, std::uint8_t sub, std::uint64_t value);
    bool setBytes(std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> bytes);
    bool hasObject(std::uint16_t index, std::uint8_t sub) const;
    bool hasIndex(std::uint16_t index) const;
    // Runs f(ObjectDictionary&) under the model's lock.
    template <class F>
    auto withDictionary(F&& f) {
        std::lock_guard lock(mutex_);
        return f(od_);
    }

    // --- SDO service: 0 or an abort code (sdoabort::kNoAnswer: stay silent) ---
    std::uint32_t sdoRead(std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t>& out);
    std::uint32_t sdoWrite(std::uint16_t index, std::uint8_t sub, const std::uint8_t* data, std::size_t length);
    // What a transfer would meet before any data moves (the start of a segmented transfer); size 0: unknown.
    std::uint32_t sdoCheck(std::uint16_t index, std::uint8_t sub, bool write, std::size_t size = 0) const;
    std::vector<SdoWrite> sdoWrites() const;
    void clearSdoWrites();
    // The accepted SDO writes, one line each: "0x%04X,%u,<value>", the value in hexadecimal as the number it
    // is (little-endian) for up to 8 bytes, else the bytes in order.
    std::string sdoTrace() const;
    // Sees every SDO request that reaches the model, answered or not, under the model's lock (a test's timeline
    // of a driver's transfers). Null removes it.
    using SdoObserver = std::function<void(std::uint16_t index, std::uint8_t sub, bool write)>;
    void observeSdo(SdoObserver observer);

    // --- PDOs; numbers are 1-based, as the device numbers its PDOs ---
    std::vector<int> receivePdoNumbers() const;   // numbers with a communication object
    std::vector<int> transmitPdoNumbers() const;
    // The 11-bit COB-ID of a PDO that is valid (bit 31 clear); nothing when disabled or absent.
    std::optional<std::uint32_t> receiveCobId(int number) const;
    std::optional<std::uint32_t> transmitCobId(int number) const;
    // Applies received PDO data through the receive mapping (only when operational). False when it is not
    // taken: not operational, disabled, unusable mapping, or shorter than the mapping (EMCY 0x8210).
    bool receivePdo(int number, const std::uint8_t* data, std::size_t length);
    // The same, found by COB-ID; false when no valid receive PDO has it.
    bool receiveByCobId(std::uint32_t cobId, const std::uint8_t* data, std::size_t length);
    // The number of the valid receive or transmit PDO with that COB-ID; 0 when none.
    int receivePdoFor(std::uint32_t cobId) const;
    int transmitPdoFor(std::uint32_t cobId) const;
    // The bytes of a transmit PDO by its mapping; nothing when its mapping is unusable.
    std::optional<std::vector<std::uint8_t>> transmitData(int number) const;
    // Sends a transmit PDO through the sink now (a remote request); false when disabled or not operational.
    bool requestPdo(int number);
    bool requestByCobId(std::uint32_t cobId);
    // A SYNC: synchronous transmit PDOs due at this SYNC are sent.
    void sync();
    // Unusable mappings met so far (a short PDO, a mapping refused at write or found broken at use).
    int mappingFaults() const;

    // --- NMT ---
    NmtState state() const;
    // NMT command bytes: 0x01 start, 0x02 stop, 0x80 pre-operational, 0x81 reset node, 0x82 reset communication.
    void nmt(std::uint8_t command);
    // The present values become the ones a reboot returns to.
    void save();
    // Power cycle: values back to the saved ones, pre-operational, boot-up through the boot sink.
    void reboot();
    int bootCount() const;
    // A restart the device's own command began (a warm start): the command is still answered, then from the
    // model's next step it answers nothing, sends nothing and takes no PDO, as a real device once it restarts;
    // delayUs of simulated time after the command it reboots.
    void restartAfter(std::int64_t delayUs);
    bool restarting() const;
    // Restarts under way in all the models of the process: a rig holds the program's restart delay on them.
    static int restartsUnderWay();

    // --- Behaviour ---
    void onWrite(std::uint16_t index, int sub, WriteHook hook);
    // Called before the entry is read by SDO or packed into a PDO, so a computed value can be refreshed.
    void onRead(std::uint16_t index, int sub, ReadHook hook);
    // A non-zero write (SDO or PDO) returns to 0 after delayUs of simulated time.
    void autoClear(std::uint16_t index, std::uint8_t sub, std::int64_t delayUs);
    // SDO and PDO writes outside [min, max] are refused (abort kValueTooLow / kValueTooHigh); signed types
    // compare as signed.
    void setLimits(std::uint16_t index, std::uint8_t sub, std::int64_t min, std::int64_t max);
    // Advances simulated time: command resets, the model's onStep, event-timer PDOs.
    void step(std::int64_t nowUs);
    std::int64_t nowUs() const;

    // --- Where the model's messages go (the host sets these) ---
    void setPdoSink(PdoSink sink);
    void setEmergencySink(EmergencySink sink);
    void setBootSink(BootSink sink);
    // All three at once for one host; detach clears them only while that host still holds them, so a
    // host that goes after a newer one took the model leaves the newer one's sinks alone.
    void attach(const void* host, PdoSink pdo, EmergencySink emergency, BootSink boot);
    void detach(const void* host);

    // --- Fault switches ---
    void setSilent(bool silent);  // answers nothing, sends nothing, takes no PDO
    bool silent() const;          // silent, or restarting
    void abortSdo(std::uint16_t index, std::uint8_t sub, std::uint32_t code);  // 0 clears
    void abortEverySdo(std::uint32_t code);                                    // every object; 0 clears
    void timeOutSdo(std::uint16_t index, std::uint8_t sub, bool on);
    // EMCY now; the error register goes to 0x1001 when the model has it.
    void emergency(std::uint16_t code, std::uint8_t errorRegister, const std::uint8_t (&data)[5] = {});
    // The masked bits of an entry keep the given value whatever is written (a handshake bit stuck, a reading
    // pinned out of range). forceValue pins every bit.
    void stickBits(std::uint16_t index, std::uint8_t sub, std::uint64_t mask, std::uint64_t value);
    void forceValue(std::uint16_t index, std::uint8_t sub, std::uint64_t value);
    void release(std::uint16_t index, std::uint8_t sub);
    // Named handshake bits, declared by a personality, stuck by tests.
    void nameBit(const std::string& name, std::uint16_t index, std::uint8_t sub, int bit);
    bool stickBit(const std::string& name, bool value);
    bool releaseBit(const std::string& name);

protected:
    // The model's physics, called by step() with the time since the last step (0 at the first).
    virtual void onStep(std::int64_t nowUs, std::int64_t elapsedUs) {}
    // After a reboot has restored the saved values.
    virtual void onReboot() {}
    // The device has heard nothing for its life time (silent: its guarding is gone too); called once per
    // silence, under the lock. A device reacts as its life guarding is set to: drives and boards stop.
    virtual void onLifeGuardingLost() {}
    std::recursive_mutex& mutex() const { return mutex_; }
    ObjectDictionary& dictionary() { return od_; }

private:
    struct Mapped {
        std::uint16_t index;
        std::uint8_t sub;
        std::uint8_t bits;
    };
    struct Pin {
        std::uint64_t mask, value;
    };
    struct Limits {
        std::int64_t min, max;
    };
    using Key = std::pair<std::uint16_t, std::uint8_t>;

    std::uint32_t store(std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> data, WriteSource source);
    std::uint32_t checkMapping(std::uint16_t mappingIndex, std::uint64_t count) const;
    std::optional<std::vector<Mapped>> mapping(std::uint16_t mappingIndex) const;
    std::optional<std::uint32_t> cobId(std::uint16_t commIndex) const;
    void applyPin(std::uint16_t index, std::uint8_t sub);
    void callReadHooks(std::uint16_t index, std::uint8_t sub);
    std::optional<std::vector<std::uint8_t>> pack(int number);
    void send(int number, bool onlyChanged);
    void transmitChanged();
    void enter(NmtState state);
    bool quiet() const { return silent_ || restartSilent_; }
    bool runHooks(const WriteEvent& e, std::uint32_t& code);

    const std::uint8_t nodeId_;
    mutable std::recursive_mutex mutex_;
    ObjectDictionary od_;
    std::vector<int> rpdos_, tpdos_;
    NmtState state_ = NmtState::PreOperational;
    int bootCount_ = 1;
    std::int64_t now_ = 0;
    bool stepped_ = false;
    std::uint32_t syncCount_ = 0;
    bool silent_ = false;
    SdoObserver sdoObserver_;
    std::int64_t bootAt_ = -1;     // a restart under way: when it boots
    bool restartSilent_ = false;   // from the step after the command to the boot-up
    static inline std::atomic<int> restartsUnderWay_{0};
    std::int64_t silentSince_ = -1;
    int mappingFaults_ = 0;

    std::multimap<Key, WriteHook> writeHooks_;
    std::multimap<std::uint16_t, WriteHook> indexWriteHooks_;
    std::multimap<Key, ReadHook> readHooks_;
    std::multimap<std::uint16_t, ReadHook> indexReadHooks_;
    std::map<Key, std::int64_t> autoClear_;
    std::map<Key, std::int64_t> clearAt_;
    std::map<Key, Limits> limits_;
    std::map<Key, Pin> pins_;
    std::map<std::string, std::pair<Key, int>> namedBits_;
    std::map<Key, std::uint32_t> aborts_;
    std::map<Key, bool> timeouts_;
    std::uint32_t everyAbort_ = 0;
    std::map<int, std::vector<std::uint8_t>> lastSent_;
    std::map<int, std::int64_t> nextEvent_;
    std::vector<SdoWrite> sdoWrites_;

    PdoSink pdoSink_;
    EmergencySink emergencySink_;
    BootSink bootSink_;
    const void* host_ = nullptr;
};

}  // namespace qv::sim
