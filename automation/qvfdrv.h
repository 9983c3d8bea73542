#pragma once
// Base of every device and unit driver: axes with their request protocol, I/O bindings, process-image map,
// device configuration files, status texts and error raising.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "automation/manual_event.h"

class ACC_DEV;

namespace qvfdrv {
constexpr int kAxes = 6;
constexpr std::uint32_t kAxisTag = 0x41584953;  // "SIXA"
constexpr std::int32_t kKeep = static_cast<std::int32_t>(0x80000000u);  // keep the stored value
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

struct QVFaxis {
    std::uint32_t tag = qvfdrv::kAxisTag;
    char name[36] = {};
    ManualEvent done;
    std::uint8_t alarm = 0;
    std::uint8_t power = 0, halt = 0, unlockBrake = 0, externalStop = 0;
    char statusText[80] = {};
    std::uint8_t refDone = 0, ready = 0, emergency = 0, fault = 0;
    std::uint32_t statusWord = 0;
    std::uint32_t errorWord = 0;
    std::uint32_t driverErrorWord = 0;
    std::uint8_t homeSwitch = 0, negLimit = 0, posLimit = 0, haltInput = 0;
    std::uint8_t jogMode = 0;
    std::int32_t jog[3] = {};
    std::uint8_t contMode = 0;
    std::int32_t cont[2] = {};
    std::int32_t home[2] = {};
    std::uint8_t moveKind = 0;
    std::uint8_t stopRequest = 0;  // 0 none, 1 halt, 2 stop with a value
    std::int32_t move[3] = {};
    std::int32_t target = 0;
    std::int32_t move4 = 0;
    std::int32_t stopValue = 0;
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
    virtual bool WriteCommands() { return true; }
    virtual bool UpdateSettings() { return true; }
    virtual bool ResetFault() { return false; }
    virtual void BindStatus(int axis, std::uint32_t* variable);
    virtual int BindAxisOutput(int axis, const char* signal, std::uint8_t* variable);
    virtual int BindAxisInput(int axis, const char* signal, std::uint8_t* variable);
    virtual void BindDigitalInput(int module, int point, std::uint8_t* variable) {}
    virtual void BindDigitalOutput(int module, int point, std::uint8_t* variable) {}
    virtual void BindAnalogInput(int module, int point, std::int16_t* variable) {}
    virtual void BindAnalogOutput(int module, int point, std::int16_t* variable) {}
    virtual void Jog(int axis, int on, int mode, std::int32_t v1, std::int32_t v2, std::int32_t v3);
    virtual bool Move(int axis, int kind, std::int32_t target, std::int32_t v1, std::int32_t v2, std::int32_t v3,
                      std::int32_t v4);
    virtual void Home(int axis, std::int32_t v1, std::int32_t v2);
    virtual void RunContinuous(int axis, int on, int mode, std::int32_t v1, std::int32_t v2);
    virtual int SetAxisFlag(int axis);
    virtual void Stop(int axis, std::int32_t value);
    virtual void Halt(int axis);
    virtual int GetAxisState(int axis);
    virtual bool IsBusy(int axis);
    virtual bool IsJogging(int axis);
    virtual bool IsMoving(int axis);
    virtual bool IsRunning(int axis);
    virtual void PreCycle() {}
    virtual void Process() {}
    virtual void PostCycle() {}
    virtual void Unload() {}
    virtual int InitDevice() { return 0; }
    virtual bool RaiseAxisError(int axis, std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3);
    virtual bool RaiseDeviceError(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3);

    bool RaiseDeviceErrorText(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3,
                              const char* text);
    void AddRef() { ++useCount; }
    void AddVariable(const SDO_DICT_ROW* dictionary, const char* extension);
    void SetIoNames(const IO_MAP_ROW* rows, std::size_t byteSize);
    void AddIoNames(const IO_MAP_ROW* rows);
    bool SetIoPointName(const char* point, const char* displayName);
    void SetIoPointValue(const char* field, std::uint32_t value);
    std::uint32_t FindIoPoint(const char* field, int filter) const;
    const IO_MAP_ROW* GetIoMap(int* modules, int* largest) const;

    void BindDigitalInput(int module, int point, std::uint8_t* variable, const char* displayName);
    void BindDigitalOutput(int module, int point, std::uint8_t* variable, const char* displayName);
    void BindAnalogInput(int module, int point, std::int16_t* variable, const char* displayName);
    void BindAnalogOutput(int module, int point, std::int16_t* variable, const char* displayName);
    void BindDigitalInputs(int module, int first, int stride, int count, std::uint8_t* variables);
    void BindDigitalOutputs(int module, int first, int stride, int count, std::uint8_t* variables);
    void BindAnalogInputs(int module, int first, int stride, int count, std::int16_t* variables);
    void BindAnalogOutputs(int module, int first, int stride, int count, std::int16_t* variables);

    // Driver-side bindings of the process image.
    void BindInput32(std::uint32_t* destination, const std::uint32_t* source);
    void BindInput16(std::uint16_t* destination, const std::uint16_t* source);
    void BindOutput16(std::uint16_t* destination, const std::uint16_t* source);
    void BindInputBit(std::uint8_t* destination, const std::uint8_t* source, int bit);
    void BindOutputBit(std::uint8_t* destination, const std::uint8_t* source, int bit);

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
    std::uint8_t requests[qvfdrv::kAxes][4] = {};  // home, move, jog, continuous
    std::int32_t useCount = 1;

    void SetName(const char* text);

private:
    template <class T>
    struct Copy {
        T* destination;
        const T* source;
    };
    struct BitCopy {
        std::uint8_t* destination;
        const std::uint8_t* source;
        std::int32_t bit;
    };
    std::vector<Copy<std::uint32_t>> in32_;
    std::vector<Copy<std::uint16_t>> in16_;
    std::vector<Copy<std::uint16_t>> out16_;
    std::vector<BitCopy> inBits_;
    std::vector<BitCopy> outBits_;
    std::vector<Copy<std::uint8_t>> axisOut_;
    std::vector<Copy<std::uint8_t>> inBytes_;
    char statusScratch_[qvfdrv::kAxes][80] = {};

    QVFaxis* axisAt(int a) { return a >= 0 && a < qvfdrv::kAxes ? &axes[a] : nullptr; }
    bool raise(int axis, std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3, const char* text);
    std::vector<IO_MAP_ROW>* map() const;
};

inline AxisRef::AxisRef(QVFdrv* d) : axis(d ? &d->axes[0] : nullptr) {}
