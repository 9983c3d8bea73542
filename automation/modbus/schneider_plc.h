#pragma once
// Driver of a Schneider Electric M221 PLC on the machine network, reached over Modbus-TCP.
#include <cstdint>
#include <mutex>

#include "automation/manual_event.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/net/qvfsocket.h"

class ACC_DEV_MODBUS;
namespace modbus {
class ByteSource;
}

namespace m221 {
constexpr int kPdoSize = 8;
constexpr int kAlarmChars = 18;
constexpr int kDiagnosticRegister = 12;
constexpr std::uint8_t kReadSdo = 3;  // the command of SendCmd: read holding registers
constexpr int kMaxCommandRegisters = 127;
constexpr std::int32_t kDriverError = 500;
}  // namespace m221

class SchneiderPLC : public QVFdrv {
public:
    SchneiderPLC(const char* name, const char* address, const char* options);
    ~SchneiderPLC() override;

    static SchneiderPLC* Create(const char* name, int number, const char* address, const char* options);
    static void RegisterErrors(int plcNumber);

    int Set(const char* name, const char* text, int value) override { return 1; }
    int Get(const char* name, void* out, int axis) override;
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override;
    void BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable) override;
    int InitDevice() override;

    int Connect();
    void Disconnect();
    // Reads registers into destination; the bytes of data stored, or 0. Never stores more than destinationSize.
    int SendCmd(std::uint8_t command, int startRegister, int length, void* destination, int destinationSize);
    int ReadAll(QVFsocket& from, void* buffer, int length);
    int ReadAll(modbus::ByteSource& from, void* buffer, int length);
    // A command's reply read by the driver itself (no receive thread running): the bytes of data stored in data
    // (at most dataSize), 0 for a reply that does not answer the command. A length no Modbus frame can have
    // raises 462 and sets outOfStep: nothing after it can be framed on this connection.
    int ReadCommandReply(modbus::ByteSource& from, std::uint8_t command, std::uint8_t* data, int dataSize,
                         bool* outOfStep = nullptr);
    // The alarm text from the diagnostic registers read at initialisation (bytes of them that arrived).
    void SetAlarmText(const std::uint8_t* registers, int bytes);
    void ReportError(const char* text, std::int32_t code, const char* file, int line);

    ACC_DEV_MODBUS* Node() const;
    const char* AlarmText() const { return alarm_; }
    std::int32_t NetworkNumber() const { return network_; }
    std::int32_t PlcNumber() const { return plc_; }
    std::int32_t LogSource() const { return logSource_; }

    QVFsocket socket;
    // Process image: input PDOs 1..3, then output PDOs 1..3.
    std::uint8_t image[6][m221::kPdoSize] = {};

private:
    std::uint8_t* digitalArea(bool output, int module);
    std::uint8_t* analogArea(bool output, int module, int* points);

    std::int32_t network_ = 1;
    std::int32_t plc_ = 0;
    std::mutex exchange_;
    ManualEvent ready_;
    std::int32_t logSource_ = 0;
    std::int32_t lastCode_ = 0;
    char alarm_[m221::kAlarmChars + 1] = {};
};
