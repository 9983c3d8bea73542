#pragma once
// One bus node as drivers see it: PDO images, the receive ring, SDO access with byte-order layouts.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "frameworklib/core/control/image_var.h"

class QVFdrv;
class ACC_DEV;

namespace accdev {
constexpr int kMaxPdos = 8;
constexpr std::uint32_t kRingSize = 128;
constexpr int kNameSize = 68;
constexpr int kFirmwareNameSize = 16;
constexpr int kMaxSdoLength = 128;

// Bus kinds; also the node's bit in the field-bus manager's bus mask.
enum Kind : std::uint16_t { KindVirtual = 0, KindIxxat = 1, KindGateway = 2, KindModbus = 4 };

// Node flags set by the driver before the bus starts.
constexpr std::uint8_t kNodeHeartbeat = 0x20;
constexpr std::uint8_t kNodeGuarded = 0x10;
constexpr std::uint8_t kNodeWaitBootUp = 0x04;

// Input PDO flags.
constexpr std::uint8_t kRxDirect = 0x01;  // latest value stored into the entry instead of the ring
constexpr std::uint8_t kRxMasked = 0x02;  // masks applied to the destination every cycle

struct DeviceAddress {
    std::uint16_t kind = 0;
    bool valid = false;
    std::uint8_t gateway = 0;
    std::uint8_t line = 0;
    std::uint8_t node = 0;
};

// Parses a device-address string; the factory tests the prefixes in the order ixxat_can, pelor_vzb, modbus,
// virtual_can. Node ids must lie in 0..127, gateway numbers in 1..32.
DeviceAddress ParseDeviceAddress(const char* address);

// Copies a value into SDO transfer bytes by a layout ("1" one byte, "2" two swapped, "4" four reversed,
// anything else skipped; null copies unchanged). Never reads past valueSize nor writes past outSize.
// Returns the number of bytes written.
std::size_t LayoutToWire(const void* value, std::size_t valueSize, const char* layout, std::uint8_t* out,
                         std::size_t outSize);
// The reverse direction: transfer bytes into the program's value.
std::size_t LayoutFromWire(const std::uint8_t* wire, std::size_t wireSize, const char* layout, void* value,
                           std::size_t valueSize);
}  // namespace accdev

// An emergency message as the node sent it: the error code, the error register and five bytes of the maker's.
struct ACC_EMCY {
    std::uint16_t code = 0;
    std::uint8_t reg = 0;
    std::uint8_t data[5] = {};
};
static_assert(sizeof(ACC_EMCY) == 8, "an emergency message is one 8-byte word");

struct ACC_RX_ENTRY {
    std::uint8_t pdo;
    std::uint8_t value[8];
    std::uint32_t stamp;
};

struct ACC_RXPDO {
    std::uint16_t cobBase = 0;
    std::uint8_t flags = 0;
    // With kRxDirect the receive thread stores the whole 8 bytes here at once and the cycle loads them at once.
    alignas(8) std::uint8_t value[8] = {};
    std::uint8_t* destination = nullptr;
    std::uint64_t andMask = ~0ULL;
    std::uint64_t orMask = 0;
    std::atomic<std::uint32_t> stamp{0};
    std::uint8_t lastTraced[8] = {};
};

struct ACC_TXPDO {
    std::uint16_t cobBase = 0;
    std::uint8_t lastSent[8] = {};
    std::uint8_t* source = nullptr;
    std::uint64_t andMask = ~0ULL;
    std::uint64_t orMask = 0;
    std::uint8_t ownSource[8] = {};  // the zero source of a PDO declared without one
};

// Rows of the tables handed to SendSDOTable.
struct ACC_SDO_ROW {
    std::uint16_t index;  // 0 ends the table
    std::uint8_t subindex;
    std::uint8_t length;
    const void* value;    // null: the inline value is used
    std::uint64_t inlineValue;
    const char* layout;
};

// PDO communication rows for ConfigurePDOs: kind 1 the node receives, 2 the node transmits, 0 ends.
struct ACC_PDO_COMM {
    std::int32_t kind, number, cobBase, transmissionType, inhibitTime, eventTimer;
};
struct ACC_PDO_MAP {
    std::uint16_t kind, number;
    std::uint32_t entries[8];
};

class ACC_SDO;

class ACC_DEV {
public:
    explicit ACC_DEV(std::uint16_t kind);
    virtual ~ACC_DEV();
    ACC_DEV(const ACC_DEV&) = delete;
    ACC_DEV& operator=(const ACC_DEV&) = delete;

    virtual bool SendPdos() { return true; }
    virtual void StartNode() {}
    virtual void EnterPreOperational() {}
    virtual bool PrepareStop() { return true; }
    virtual bool Disconnect() { return true; }
    virtual bool SendSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* data) = 0;
    virtual std::uint32_t ReadSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, void* buffer,
                                  bool report) = 0;
    virtual bool RequestPDO(int number) { return false; }
    virtual int UpdateFirmware(const char* file) { return 0; }

    bool AddRxPDO(void* destination, std::uint16_t cobBase, std::uint8_t flags);
    bool AddTxPDO(void* source, std::uint16_t cobBase);
    bool ConfigurePDOs(const ACC_PDO_COMM* comm, const ACC_PDO_MAP* map);
    bool SendSDOWithLayout(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* value,
                           const char* layout);
    bool SendSDOValue(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, std::uint32_t value,
                      const char* layout);
    std::uint32_t ReadSDOWithLayout(std::uint16_t index, std::uint8_t subindex, std::uint8_t length,
                                    void* destination, const char* layout);
    bool SendSDOTable(const ACC_SDO_ROW* rows);
    static ACC_SDO* NewSDORead(ACC_DEV* node, std::uint16_t index, std::uint8_t subindex, std::uint8_t length,
                               void* user, std::uint8_t copyLength);
    static ACC_SDO* NewSDOWrite(ACC_DEV* node, std::uint16_t index, std::uint8_t subindex, std::uint8_t length,
                                void* user, std::uint8_t copyLength);
    // Highest numbered "<firmware name>-<n>.mhx" in the update folders; 0 when none.
    int FindFirmwareFile(std::string& path) const;
    // Only with "-debug_auto": lets a simulation feed or watch a PDO through another variable.
    bool RepointRxPDO(int number, void* destination);
    bool RepointTxPDO(int number, void* source);

    // Receive path (one producer thread): false when the ring is full; the entry is then dropped and counted.
    bool PushReceived(std::uint8_t pdo, const std::uint8_t* data, std::uint8_t length);
    // Stores a value straight into an input entry (PDOs with kRxDirect).
    void StoreDirect(std::uint8_t pdo, const std::uint8_t* data, std::uint8_t length);
    // The next output value of PDO i when it differs from the last sent one; marks it sent.
    bool TakeChangedOutput(int i, std::uint8_t value[8]);
    // Every output PDO's data to zero (the resting state of the node's outputs), for the next send.
    void RestOutputs();
    // What the monitors show of the PDOs: each input as the cycle delivered it and each output as the cycle left
    // it. The loop publishes them after every cycle; pages and monitors read these, never the images it writes.
    void PublishShown();
    std::uint64_t ShownInput(int i) const;
    std::uint64_t ShownOutput(int i) const;
    // Connected state; connecting makes every output count as changed so the node gets current values.
    void SetConnected(bool connected);
    bool IsConnected() const { return connected.load(std::memory_order_acquire) != 0; }
    // Consumer side, called by the field-bus manager once per cycle; simulated: "-debug_auto" is on.
    void DeliverReceived();
    void DeliverReceived(bool simulated);
    std::uint32_t RingCount() const;
    std::uint32_t DroppedCount() const { return dropped.load(std::memory_order_relaxed); }
    void SetName(const char* text);
    // The device's module types, one per module slot (a single board gives its board code); they replace the
    // preset configuration bytes the gateway receives, slots not given become 0. Set before the PDOs are
    // declared.
    void SetModuleTypes(std::initializer_list<std::uint8_t> codes);
    void SetModuleTypes(const std::uint8_t* codes, int count);
    const std::uint8_t* ModuleTypes() const { return &gatewaySettings[1]; }
    // The device-type text that names the device's firmware files (up to 15 characters).
    void SetDeviceType(const char* text);

    std::uint8_t live = 1;
    std::atomic<std::uint8_t> connected{0};
    std::uint16_t kind;
    char name[accdev::kNameSize] = {};
    QVFdrv* driver = nullptr;
    char firmwareName[accdev::kFirmwareNameSize] = {};
    std::uint8_t gateway = 0;
    std::uint8_t line = 0;
    std::uint8_t nodeId = 0;
    std::uint8_t nodeFlags = 0;
    std::atomic<std::uint8_t> bootUpSeen{0};
    std::uint8_t gatewaySettings[12] = {};
    std::uint32_t rxSettings[accdev::kMaxPdos] = {};
    // The last emergency message, handed over whole: the receive thread stores it (and counts it), a driver's
    // cycle reads it or takes it (none is left then).
    void StoreEmergency(const ACC_EMCY& message);
    ACC_EMCY LastEmergency() const;
    ACC_EMCY TakeEmergency();
    std::atomic<std::uint32_t> lastEmergencyCount{0};
    // Counted by the receive thread, read by the loop's statistics.
    ImageVar<std::uint32_t> pdosReceived = 0;
    std::uint32_t pdosReceivedWindow = 0, pdosSent = 0, pdosSentWindow = 0;
    std::uint32_t updatedMask = 0;
    std::uint8_t inputFlags = 0;
    ACC_RXPDO rx[accdev::kMaxPdos];
    ACC_TXPDO tx[accdev::kMaxPdos];
    std::uint8_t rxCount = 0, txCount = 0;
    std::uint8_t traceSent = 0, traceReceived = 0;
    std::uint8_t logSource = 0;
    void* ioMap = nullptr;  // rows owned by the driver base; freed through ioMapDeleter
    void (*ioMapDeleter)(void*) = nullptr;

private:
    std::atomic<std::uint64_t> lastEmergency_{0};
    std::atomic<std::uint64_t> shownInputs_[accdev::kMaxPdos] = {};
    std::atomic<std::uint64_t> shownOutputs_[accdev::kMaxPdos] = {};
    ACC_RX_ENTRY ring_[accdev::kRingSize] = {};
    std::atomic<std::uint32_t> writeIndex_{0};
    std::atomic<std::uint32_t> readIndex_{0};
    std::atomic<std::uint32_t> dropped{0};
    // Entries of PDOs already updated this cycle wait here for the next one, so they never hold up others.
    ACC_RX_ENTRY deferred_[accdev::kRingSize] = {};
    std::uint32_t deferredCount_ = 0;
};

// A node without hardware: drivers and the loop run with no bus.
class ACC_DEV_VIRTUAL : public ACC_DEV {
public:
    ACC_DEV_VIRTUAL() : ACC_DEV(accdev::KindVirtual) {}
    bool Disconnect() override {
        SetConnected(false);
        return true;
    }
    bool SendSDO(std::uint16_t, std::uint8_t, std::uint8_t, const void*) override { return true; }
    std::uint32_t ReadSDO(std::uint16_t, std::uint8_t, std::uint8_t length, void*, bool) override { return length; }
    bool RequestPDO(int) override { return true; }
};

// A node of a bus kind this build cannot reach: it exists so drivers build, and every transfer fails.
class ACC_DEV_UNAVAILABLE : public ACC_DEV {
public:
    explicit ACC_DEV_UNAVAILABLE(std::uint16_t kind) : ACC_DEV(kind) {}
    bool SendSDO(std::uint16_t, std::uint8_t, std::uint8_t, const void*) override { return false; }
    std::uint32_t ReadSDO(std::uint16_t, std::uint8_t, std::uint8_t, void*, bool) override { return 0; }
};

// An SDO bound to a node, with its own transfer buffer.
class ACC_SDO {
public:
    ACC_SDO(ACC_DEV* node, std::uint16_t index, std::uint8_t subindex, std::uint8_t length, void* user,
            std::uint8_t copyLength, std::uint8_t kind);
    bool Read(void* destination = nullptr);
    bool Write(const void* source = nullptr);
    void SetLayout(const char* layout) { layout_ = layout; }

private:
    ACC_DEV* node_;
    std::uint32_t index_;
    const char* layout_ = nullptr;
    std::uint8_t subindex_, length_, copyLength_, kind_;
    std::uint8_t buffer_[accdev::kMaxSdoLength] = {};
    void* user_;
};
