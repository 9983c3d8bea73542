#pragma once
// Base of every device and unit driver: axes with their request protocol, I/O bindings, process-image map,
// device configuration files, status texts and error raising.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "automation/manual_event.h"
#include "frameworklib/core/control/image_var.h"

class ACC_DEV;
class QVFauto;

namespace qvfdrv {
constexpr int kAxes = 6;
constexpr std::uint32_t kAxisTag = 0x41584953;  // "SIXA"
constexpr std::int32_t kKeep = static_cast<std::int32_t>(0x80000000u);  // keep the stored value
constexpr std::uint32_t kNoTimeLimit = 0xFFFFFFFFu;                        // wait time of an endless wait
constexpr int kDictionaries = 8;
constexpr int kNameSize = 32;
constexpr int kVersionSize = 128;

// Process-image map row kinds.
constexpr std::int32_t kMapTitle = 100;
constexpr std::int32_t kMapInputPdo = 101;   // 101..110: input PDO kind-101
constexpr std::int32_t kMapOutputPdo = 111;  // 111..: output PDO kind-111

// Init error kinds returned by InitDevice.
enum InitError { InitOk = 0, InitRestart = 1, InitMissingConfig = 2, InitInvalidConfig = 3, InitInvalidFirmware = 4,
                 InitInvalidData = 5, InitUpgradeFailed = 6, InitFailed = 7, InitMismatch = 8 };

// LoadSdoConfig results.
constexpr int kConfigMissing = 2;
constexpr int kConfigFailed = 5;

// Section filters of FindIoPoint.
enum IoFilter { AnySection = 0, OutputSection = 1, InputSection = 2 };
}  // namespace qvfdrv

struct SDO_DICT_ROW {
    std::uint16_t index;  // 0 ends the dictionary
    std::uint8_t subindex;
    const char* name;
};

struct IO_MAP_ROW {
    std::int32_t kind;  // 0 ends the map
    const void* pointer;
};

// One request byte of an axis (and the stop and abort requests): a requesting thread stores it with release after
// the request's values, the loop reads it with acquire, so the loop never acts on a request with stale values.
class RequestFlag {
public:
    RequestFlag() = default;
    RequestFlag(const RequestFlag& other) : value_(other.load()) {}
    RequestFlag& operator=(const RequestFlag& other) {
        store(other.load());
        return *this;
    }
    std::uint8_t load() const { return value_.load(std::memory_order_acquire); }
    void store(std::uint8_t value) { value_.store(value, std::memory_order_release); }
    operator std::uint8_t() const { return load(); }
    RequestFlag& operator=(std::uint8_t value) {
        store(value);
        return *this;
    }

private:
    std::atomic<std::uint8_t> value_{0};
};

// One motion axis of a driver. Requests come from other threads through the request fields and the
// driver's request bytes; the driver answers through the inputs, the actual values and the completion event.
// What both sides touch is an image variable (or a request flag), so neither ever reads half a value.
struct QVFaxis {
    std::uint32_t tag = qvfdrv::kAxisTag;
    char name[36] = {};
    ManualEvent done;  // completion event: reset when a request is accepted, set when it ends
    ImageVar<std::uint8_t> alarm = 0;
    // Output requests, from bound variables.
    ImageVar<std::uint8_t> power = 0, halt = 0, unlockBrake = 0, externalStop = 0;
    char statusText[80] = {};
    ImageVar<std::uint8_t> refDone = 0, ready = 0, emergency = 0, fault = 0;
    ImageVar<std::uint32_t> statusWord = 0;
    // Axis error code: set by the error slots, cleared by the motion slots.
    ImageVar<std::uint32_t> errorWord = 0;
    ImageVar<std::uint32_t> driverErrorWord = 0;  // drive error code, from the drive's error object
    ImageVar<std::uint8_t> homeSwitch = 0, negLimit = 0, posLimit = 0, haltInput = 0;
    ImageVar<std::uint8_t> jogMode = 0;   // jog direction, 1 = positive
    ImageVar<std::int32_t> jog[3] = {};   // jog speed, acceleration, deceleration
    ImageVar<std::uint8_t> contMode = 0;  // velocity-request direction, 1 = positive
    ImageVar<std::int32_t> cont[2] = {};  // velocity-request value and acceleration
    ImageVar<std::int32_t> home[2] = {};  // the two home values (their meaning belongs to the driver)
    ImageVar<std::uint8_t> moveKind = 0;  // move mode: 0 absolute, 1 relative
    RequestFlag stopRequest;              // stop kind: 0 none, 1 halt, 2 stop with a value
    ImageVar<std::int32_t> move[3] = {};  // move speed, acceleration, deceleration
    ImageVar<std::int32_t> target = 0;    // target position
    ImageVar<std::int32_t> move4 = 0;     // further move value (an anticipation distance on the servo drives)
    ImageVar<std::int32_t> stopValue = 0;  // stop deceleration or position

    RequestFlag abortRequest;  // set by QVFdrv::Abort; the driver treats it like its halt input
    ImageVar<std::int32_t> actualPosition = 0;  // written by the driver's PreCycle; what BindStatus hands out
    ImageVar<std::int32_t> actualSpeed = 0;
    ImageVar<std::int32_t> homeAcceleration = 0, homeDeceleration = 0;
    ImageVar<std::int32_t> minPosition = 0, maxPosition = 0;  // software limits (equal: off)
    ImageVar<std::int32_t> minJogSpeed = 0, maxJogSpeed = 0;  // maximum 0: no limit
    ImageVar<std::uint16_t> maxCurrent = 0;                   // 0: the drive's own limit
    ImageVar<std::int32_t> encoderRefreshMs = 0;
    ImageVar<std::uint8_t> option = 0;  // set by the builders; its meaning belongs to the driver
    ImageVar<std::int32_t> motionTimeoutMs = 0;
    ImageVar<std::uint8_t> statusFlags[2] = {};  // filled from the drive's status (end of operation, bit 12)
};

// A waitable axis: an axis record, or a driver standing for its axis 0.
class QVFdrv;
struct AxisRef {
    AxisRef(QVFaxis* a) : axis(a) {}
    AxisRef(QVFdrv* d);
    QVFaxis* axis;
};

class QVFdrv {
public:
    QVFdrv();
    virtual ~QVFdrv();
    QVFdrv(const QVFdrv&) = delete;
    QVFdrv& operator=(const QVFdrv&) = delete;

    virtual int Set(const char* name, const char* text, int value) { return 0; }
    virtual int Get(const char* name, void* out, int axis) { return 0; }
    virtual bool ReadStatus() { return true; }
    // A unit refreshes its encoder values here (UpdateEncoders).
    virtual bool WriteCommands() { return true; }
    // A unit sends its parameter block here (TransmitUnitParameters).
    virtual bool UpdateSettings() { return true; }
    virtual bool ResetFault() { return false; }
    // The bindings of the machine image: the loop copies each bound variable from or to its device word every
    // cycle.
    virtual void BindStatus(int axis, ImageVar<std::int32_t>* variable);
    virtual int BindAxisOutput(int axis, const char* signal, ImageVar<std::uint8_t>* variable);
    virtual int BindAxisInput(int axis, const char* signal, ImageVar<std::uint8_t>* variable);
    virtual void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) {}
    virtual void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) {}
    virtual void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) {}
    virtual void BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable) {}
    virtual void Jog(int axis, int on, int mode, std::int32_t v1, std::int32_t v2, std::int32_t v3);
    virtual bool Move(int axis, int kind, std::int32_t target, std::int32_t v1, std::int32_t v2, std::int32_t v3,
                      std::int32_t v4);
    virtual void Home(int axis, std::int32_t v1, std::int32_t v2);
    // The velocity request: direction (1 positive), value and acceleration (MoveVelocity).
    virtual void RunContinuous(int axis, int on, int mode, std::int32_t v1, std::int32_t v2);
    virtual int SetAxisFlag(int axis);
    virtual void Stop(int axis, std::int32_t value);
    // A stop that reaches the drive: whatever motion the axis runs (a move, a jog, each stage of a homing) is
    // halted; it ends without an error once the drive reports that it stands, and a homing halted leaves no
    // reference. The halt stays the axis's last request until the next motion request (IsHalted).
    virtual void Halt(int axis);
    virtual int GetAxisState(int axis);
    virtual bool IsBusy(int axis);
    virtual bool IsJogging(int axis);
    virtual bool IsMoving(int axis);
    virtual bool IsRunning(int axis);
    // No motion of the driver runs on the axis: no request is left and the driver's own machine is idle. After a
    // halt it holds only once the drive has reported that it stands.
    virtual bool IsStanding(int axis);
    // The axis's last request was a halt (QVFdrv::Halt, or a move of kind 3).
    bool IsHalted(int axis) const;
    // The cycle: PreCycle decodes the received PDOs (PreProcess), Process runs the state machines, PostCycle
    // copies late values into the output PDOs (PostProcess).
    virtual void PreCycle() {}
    virtual void Process() {}
    virtual void PostCycle() {}
    virtual void Unload() {}
    virtual int InitDevice() { return 0; }
    virtual bool RaiseAxisError(int axis, std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3);
    virtual bool RaiseDeviceError(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3);

    // Error rows of this device (its unit number and name): device rows (axis -1) with a code, a code and
    // sub-code, or a code and two values; axis rows with an axis (-2: any axis of the device), a code and an
    // optional first value. A later row with the same keys replaces the text.
    void RegisterError(std::int32_t code, const char* text, std::int32_t flags);
    void RegisterError(std::int32_t code, std::int32_t subcode, const char* text, std::int32_t flags);
    void RegisterError(std::int32_t code, std::int32_t value1, std::int32_t value2, const char* text,
                       std::int32_t flags);
    void RegisterAxisError(int axis, std::int32_t code, const char* text, std::int32_t flags);
    void RegisterAxisError(int axis, std::int32_t code, std::int32_t value1, const char* text, std::int32_t flags);

    bool RaiseDeviceErrorText(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3,
                              const char* text);
    // Call-site names of the slots above: callers may use either; a driver overrides the slot.
    bool UpdateEncoders() { return WriteCommands(); }
    bool TransmitUnitParameters() { return UpdateSettings(); }
    void MoveVelocity(int a, int on, int direction, std::int32_t value, std::int32_t acceleration) {
        RunContinuous(a, on, direction, value, acceleration);
    }
    bool IsVelocityMode(int a) { return IsRunning(a); }
    // Sets the axis's abort request byte.
    void Abort(int axis);

    void AddRef() { ++useCount; }
    // Takes one more reference for a second machine slot; returns the driver.
    static QVFdrv* AddRef(QVFauto* automation, QVFdrv* driver);
    void AddVariable(const SDO_DICT_ROW* dictionary, const char* extension);
    // The same: registers an SDO parameter table with the extension of its dump file.
    void AddSdoTable(const SDO_DICT_ROW* table, const char* extension) { AddVariable(table, extension); }
    // The driver's log level: error lines from 1, progress above 1, bit dumps above 3.
    std::uint8_t LogLevel() const { return debugFlags; }
    void SetIoNames(const IO_MAP_ROW* rows, std::size_t byteSize);
    void AddIoNames(const IO_MAP_ROW* rows);
    bool SetIoPointName(const char* point, const char* displayName);
    void SetIoPointValue(const char* field, std::uint32_t value);
    std::uint32_t FindIoPoint(const char* field, int filter) const;
    const IO_MAP_ROW* GetIoMap(int* modules, int* largest) const;

    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable, const char* displayName);
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable, const char* displayName);
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable, const char* displayName);
    void BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable, const char* displayName);
    void BindDigitalInputs(int module, int first, int stride, int count, ImageVar<std::uint8_t>* variables);
    void BindDigitalOutputs(int module, int first, int stride, int count, ImageVar<std::uint8_t>* variables);
    void BindAnalogInputs(int module, int first, int stride, int count, ImageVar<std::int16_t>* variables);
    void BindAnalogOutputs(int module, int first, int stride, int count, ImageVar<std::int16_t>* variables);

    // Driver-side bindings of the process image: the driver's own words (its PDO images, touched only by the loop)
    // to or from the bound variables. A 16-bit word goes whole.
    void BindInput16(ImageVar<std::int16_t>* destination, const std::uint16_t* source);
    void BindOutput16(std::uint16_t* destination, const ImageVar<std::int16_t>* source);
    void BindInputBit(ImageVar<std::uint8_t>* destination, const std::uint8_t* source, int bit);
    void BindOutputBit(std::uint8_t* destination, const ImageVar<std::uint8_t>* source, int bit);
    // Whole bytes: into a variable with the inputs, or into a driver field with the axis outputs.
    void BindInputByte(ImageVar<std::uint8_t>* destination, const std::uint8_t* source);
    void BindAxisOutputByte(ImageVar<std::uint8_t>* destination, const ImageVar<std::uint8_t>* source);

    bool WriteSdo(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* value,
                  const char* layout);
    int LoadSdoConfig(const char* file, bool compare, int* changed);
    bool DumpSdo();

    bool WaitAxis(int axis);
    static int WaitAll(std::initializer_list<AxisRef> axes, std::uint32_t timeoutMs);
    static int WaitAny(std::initializer_list<AxisRef> axes, std::uint32_t timeoutMs);
    static int WaitAxes(const QVFaxis* const* axes, int count, bool all, std::uint32_t timeoutMs);
    static int ExecuteHome(std::uint32_t timeoutMs, QVFdrv* driver, int axis, std::int32_t v1, std::int32_t v2);
    static int ExecuteJog(std::uint32_t timeoutMs, QVFdrv* driver, int axis, int on, int mode, std::int32_t v1,
                          std::int32_t v2, std::int32_t v3);
    static int ExecuteMove(std::uint32_t timeoutMs, QVFdrv* driver, int axis, int kind, std::int32_t target,
                           std::int32_t v1, std::int32_t v2, std::int32_t v3, std::int32_t v4);
    static const char* GetStatusText(QVFdrv* driver, int axis, int* code);
    // Short forms on axis 0: a move without waiting (-2 without a driver, else 2) and the jog test.
    static int MoveAxis0(QVFdrv* driver, int kind, std::int32_t target, std::int32_t v1, std::int32_t v2,
                         std::int32_t v3, std::int32_t v4);
    static bool IsJoggingAxis0(QVFdrv* driver);
    // Ready input of axis 0 of up to 32 drivers; the list ends at an entry equal to -1 (cast), null leaves 0.
    static std::uint32_t CollectReady(QVFdrv* const* drivers);
    static void RegisterAxisErrors();
    // Releases every waiter of every axis with a failure (the loop ended and nothing will complete them).
    void ReleaseWaiters(std::uint32_t errorCode);

    // Copy lists walked by the automation loop.
    void CopyInputs();
    void CopyAxisOutputs();
    void CopyOutputs();

    ACC_DEV* node = nullptr;
    struct {
        const SDO_DICT_ROW* dictionary;
        const char* extension;
    } dictionaries[qvfdrv::kDictionaries] = {};
    char name[qvfdrv::kNameSize] = {};
    char version[qvfdrv::kVersionSize] = {};
    std::int32_t deviceId = 0;
    QVFaxis axes[qvfdrv::kAxes];
    QVFaxis* axis[qvfdrv::kAxes];
    std::uint8_t logSource = 0;
    std::uint8_t debugFlags = 0;
    RequestFlag requests[qvfdrv::kAxes][4];  // home, move, jog, continuous
    std::int32_t useCount = 1;

    void SetName(const char* text);

private:
    template <class D, class S>
    struct Copy {
        D* destination;
        const S* source;
    };
    template <class D, class S>
    struct BitCopy {
        D* destination;
        const S* source;
        std::int32_t bit;
    };
    // A byte input comes from the driver's own image or from an axis field.
    struct ByteCopy {
        ImageVar<std::uint8_t>* destination;
        const std::uint8_t* source;
        const ImageVar<std::uint8_t>* field;
    };
    std::vector<Copy<ImageVar<std::int32_t>, ImageVar<std::int32_t>>> in32_;
    std::vector<Copy<ImageVar<std::int16_t>, std::uint16_t>> in16_;
    std::vector<Copy<std::uint16_t, ImageVar<std::int16_t>>> out16_;
    std::vector<BitCopy<ImageVar<std::uint8_t>, std::uint8_t>> inBits_;
    std::vector<BitCopy<std::uint8_t, ImageVar<std::uint8_t>>> outBits_;
    std::vector<Copy<ImageVar<std::uint8_t>, ImageVar<std::uint8_t>>> axisOut_;
    std::vector<ByteCopy> inBytes_;
    char statusScratch_[qvfdrv::kAxes][80] = {};

    QVFaxis* axisAt(int a) { return a >= 0 && a < qvfdrv::kAxes ? &axes[a] : nullptr; }
    void registerRow(int axis, std::int32_t code, std::int32_t value1, std::int32_t value2, const char* text,
                     std::int32_t flags);
    bool raise(int axis, std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3, const char* text);
    std::vector<IO_MAP_ROW>* map() const;
};

inline AxisRef::AxisRef(QVFdrv* d) : axis(d ? &d->axes[0] : nullptr) {}
