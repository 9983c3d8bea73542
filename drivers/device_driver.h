#pragma once
// What every bus-device driver shares. A driver is one class on DeviceDriver (itself a QVFdrv):
//
//   Creation     <Class>::Create(node name, unit number, device address[, more]) returns
//                DeviceDriver::Create<Class>(...): the object or null, never an exception.
//   Constructor  base part; name and unit number (DeviceDriver's constructor); for motion drivers the
//                completion event of axis 0 and the phase; CreateBusNode (address, node flags
//                kNodeGuarded/kNodeHeartbeat, module bytes, device-type text); PDOs declared in number
//                order (AddRxPDO / AddTxPDO on the driver's own 8-byte images); defaults; the PDO bit
//                description (AddIoNames); SDO parameter tables (AddVariable, "ccr"); the phase names;
//                the error rows (RegisterError: 500 "$u|<Driver error>" first, then one per device code).
//   Settings     Set(key, ...) compares keys with KeyIs / KeyStartsWith (no case); 1 for every key unless
//                the key performs a transfer, which answers its success. Get answers "ErrorMessage" and
//                "WarningMessage" through MessageText (empty text and 0 when there is none).
//   Init         InitDevice answers an InitError kind; VZB boards run RunVzbInit with their variant.
//                Blocking polls of the device use PollUntilZero, which always has a limit.
//   Cycle        PreCycle decodes inputs, Process runs NextMachine's choice (home > move > [velocity] >
//                jog > idle) and builds the output image, PostCycle copies late outputs. Nothing blocks;
//                values written by SDO in the cycle go through WriteChanged (only on change).
//   Machines     one function per machine, a switch over an enum class of state names, each waiting
//                state's limit and error code in a table beside it; every way out calls EndRequest.
//   Errors       RaiseDeviceError(code, subcode, 0, 0): 500 + device code, 501-515 for the axis faults.
//   Logging      Log(level, ...): errors from level 1, progress above 1, bit dumps above 3.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <utility>

#include "automation/qvfdrv.h"

struct ACC_SDO_ROW;
struct ACC_PDO_COMM;

namespace drivers {
// Request bytes of an axis, in the base's order.
enum class Request { Home = 0, Move = 1, Jog = 2, Velocity = 3 };
// The machine a motion driver runs in this cycle.
enum class Machine { Home, Move, Velocity, Jog, Idle };

// Outcome of a blocking poll of a device object.
enum class PollResult { Done, ReadFailed, TimedOut };

// The blocking waits of device initialisation sleep through this (by default the machine's time source);
// stepped tests replace it so that the device models move on while the starting thread waits.
using SleepFunction = void (*)(std::uint32_t milliseconds);
void SetSleep(SleepFunction sleep);
void Sleep(std::uint32_t milliseconds);
}  // namespace drivers

class DeviceDriver : public QVFdrv {
public:
    // Allocation and construction of a driver; null when memory cannot be had or the constructor throws.
    template <class T, class... Args>
    static T* Create(Args&&... args) noexcept {
        try {
            return new (std::nothrow) T(std::forward<Args>(args)...);
        } catch (...) {
            return nullptr;
        }
    }

    static bool KeyIs(const char* key, const char* name);
    static bool KeyStartsWith(const char* key, const char* prefix);

    // A line under the driver's log source when its log level reaches the line's level.
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Axis 0 stands once no request is left and its motion machine, as the last cycle left it, is idle: a halted
    // motion's machine runs until the drive reports that it stands.
    bool IsStanding(int axis) override {
        return !IsBusy(axis) && (axis != 0 || !machineRunning_.load(std::memory_order_acquire));
    }

protected:
    DeviceDriver(const char* nodeName, int unitNumber);

    bool CreateBusNode(const char* address, std::uint8_t nodeFlags, std::initializer_list<std::uint8_t> modules,
                       const char* deviceType);

    // Receive PDO i into in[i] (COB-ID 0x180 + 0x100 i, rxFlags) and transmit PDO i from out[i] (0x200 + 0x100 i),
    // pair by pair: the drives with two PDO pairs declare them so.
    void AddPdoPairs(std::uint8_t (*in)[8], std::uint8_t (*out)[8], int pairs, std::uint8_t rxFlags);

    bool Requested(int axis, drivers::Request r) const { return requests[axis][static_cast<int>(r)] != 0; }
    // The cycle publishes whether the motion machine of axis 0 still runs (for IsStanding on other threads).
    void PublishMachine(bool running) { machineRunning_.store(running, std::memory_order_release); }
    // Ends a request: the request byte is cleared and waiting callers are released.
    void EndRequest(int axis, drivers::Request r);
    drivers::Machine NextMachine(int axis, bool machineActive, bool hasVelocity, bool velocityActive) const;

    // Writes a value by SDO only when it differs from the copy last written; the copy follows a success.
    bool WriteChanged(std::uint16_t index, std::uint8_t sub, std::uint8_t length, std::int32_t value,
                      std::int32_t& sent);
    bool ReadValue(std::uint16_t index, std::uint8_t sub, std::uint8_t length, std::int32_t& value);
    bool WriteValue(std::uint16_t index, std::uint8_t sub, std::uint8_t length, std::uint32_t value);
    // Reads the object every interval until it reads 0, at most for limitMs.
    drivers::PollResult PollUntilZero(std::uint16_t index, std::uint8_t sub, std::uint8_t length,
                                      std::uint32_t intervalMs, std::uint32_t limitMs);

    // "ErrorMessage" / "WarningMessage" answers: the text into the caller's buffer (empty when none).
    static int MessageText(void* out, const char* text);

private:
    std::atomic<bool> machineRunning_{false};

public:
    // The initialisation shared by the VZB boards; each board gives its variant.
    struct VzbInit {
        const char* model;         // first five characters of 0x1008 ("VZ196")
        const char* displayName;   // "VZB196": identification text "VZB196 V%c%c%c%c"
        bool updateOnAnyOther;     // a file with any other number replaces the firmware (else only newer)
        int exemptVersions[2];     // versions that are never updated (999, 9999), 0 unused
        const ACC_SDO_ROW* defaults;      // motion boards: default objects written after the node start
        const ACC_PDO_COMM* transmitComm;  // I/O boards: their transmit PDO configuration
        const char* configFile;    // "ConfigFile" setting, may be empty
        int updateFromVersion = 0;  // boards running an older version are never updated (0: no such floor)
    };
    // Steps 1-5 of the recipe; the board writes its stored settings afterwards when this answers 0.
    int RunVzbInit(const VzbInit& recipe);
    int firmwareVersion = 0;
};
