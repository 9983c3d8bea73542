/*
 * Maps the gateway's four input and four output PDO images to named points and turns its
 * diagnostic bytes into a list of texts. The constructor adds the PDOs and describes their bits
 * for the monitor; the Bind methods connect program variables to bits or bytes of in and out.
 * Process merges the teach pulse into the output image and marks that a cycle has run. Set hands
 * over the pulse and the input messages, and Get("Status") reads images and messages back as
 * lines. Set must not run on the thread that calls Process, because it sleeps while Process is to
 * send the pulse.
 */
#include "drivers/flexi.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "automation/acc_dev.h"

namespace {
constexpr const char* kModuleTexts[flexi::kModules] = {"Module 1 failure", "Module 2 failure", "Module 3 failure",
                                                       "Module 4 failure", "Module 5 failure", "Module 6 failure",
                                                       "Module 7 failure", "Module 8 failure"};
// The index is the bit number in a module's byte: 0x05 has bits 0 and 2 set and lists "Missing
// power supply" and "Output error".
constexpr const char* kModuleBits[8] = {"  > Missing power supply", "  > Input error",         "  > Output error",
                                        "  > Q1 output shortcut",   "  > Q2 output shortcut",  "  > Q3 output shortcut",
                                        "  > Q4 output shortcut",   "  > Output overcurrent"};
constexpr const char* kLoopTexts[flexi::kLoops] = {"FlexiLoop 1 chain failure", "FlexiLoop 2 chain failure",
                                                   "FlexiLoop 3 chain failure", "FlexiLoop 4 chain failure",
                                                   "FlexiLoop 5 chain failure", "FlexiLoop 6 chain failure",
                                                   "FlexiLoop 7 chain failure"};
// Bits 1 to 7 of a loop's state byte.
constexpr const char* kLoopBits[7] = {"  > Cable broken or not terminated",
                                      "  > Node 1 not found",
                                      "  > Node 2 not found",
                                      "  > Node 3 not found",
                                      "  > Node 4 not found",
                                      "  > Node 5 not found",
                                      "  > Node 6 not found"};
// Bits 0 to 7 of a linked device's byte. They only label the monitor; BindAxisInput binds the
// whole byte.
constexpr const char* kDeviceBits[8] = {"EMCY", "Switch1", "Switch2", "Switch3", "Switch4", "Ready", "Fault",
                                        "Connected"};

struct NamedBit {
    const char* name;
    // Counted through the whole 8-byte PDO, so the byte is bit / 8 and the bit in it bit % 8: 57
    // is byte 7, bit 1.
    int bit;
};
// Input PDO 2.
constexpr NamedBit kInputBits[] = {{"Global EMCY", 48},  {"Restart Enabled", 49},          {"FlexiLine Status", 56},
                                   {"FlexiLine Teach Required", 57}, {"Operational", 63}, {"Pause request", 58}};
// Output PDO 4.
constexpr NamedBit kOutputBits[] = {{"Machine is Wide", 1}, {"Media feeding", 2}};

// Point names of the monitor, formatted once.
struct PointNames {
    char in[flexi::kInputs][12];
    char out[32][12];
    char device[6][8][24];
    PointNames() {
        for (int n = 0; n < flexi::kInputs; ++n) std::snprintf(in[n], sizeof in[n], "D.IN:%d", n + 1);
        for (int n = 0; n < 32; ++n) std::snprintf(out[n], sizeof out[n], "D.OUT:%d", n + 1);
        for (int d = 0; d < 6; ++d)
            for (int b = 0; b < 8; ++b) std::snprintf(device[d][b], sizeof device[d][b], "Dev%d %s", d + 2, kDeviceBits[b]);
    }
};
// The names live in a static object, so the pointers the constructor puts into the map rows
// outlast the constructor and serve each FLEXI object.
const PointNames& names() {
    static const PointNames n;
    return n;
}

// The last line of a list that ran out of room: how many lines it leaves out.
const char* moreLine(int count) {
    // One ready text per possible count, so that Get can hand out a pointer the caller need not
    // free. The caller deletes the array alone, never the strings in it.
    struct Texts {
        char text[flexi::kWorstCaseLines + 1][32];
        Texts() {
            for (int i = 0; i <= flexi::kWorstCaseLines; ++i)
                std::snprintf(text[i], sizeof text[i], "  ... %d more", i);
        }
    };
    static const Texts t;
    return t.text[count < 0 ? 0 : count > flexi::kWorstCaseLines ? flexi::kWorstCaseLines : count];
}
}  // namespace

FLEXI* FLEXI::Create(const char* nodeName, int unit, const char* address) {
    return DeviceDriver::Create<FLEXI>(nodeName, unit, address);
}

FLEXI::FLEXI(const char* nodeName, int unit, const char* address) : DeviceDriver(nodeName, unit) {
    static constexpr std::uint16_t kInputBase[4] = {0x180, 0x280, 0x380, 0x480};
    static constexpr std::uint16_t kOutputBase[4] = {0x200, 0x300, 0x400, 0x500};
    CreateBusNode(address, accdev::kNodeGuarded, {}, "");
    // Without a node no PDO is added, but the monitor map below is still built.
    if (node)
        for (int p = 0; p < 4; ++p) {
            node->AddRxPDO(in[p], kInputBase[p], 0);
            node->AddTxPDO(out[p], kOutputBase[p]);
        }

    const PointNames& n = names();
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Inputs");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    for (int i = 0; i < 32; ++i) row(1, n.in[i]);
    row(qvfdrv::kMapTitle, "Inputs");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    // A row without a name skips that many bits. This block starts again at the same PDO, so the
    // first 32 inputs are passed over to reach input 33.
    row(32, nullptr);
    for (int i = 32; i < flexi::kInputs; ++i) row(1, n.in[i]);
    row(qvfdrv::kMapTitle, "Flexi Line");
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    // The skips must agree with kInputBits: 48 bits lead to "Global EMCY" at 48, the 6 after bit
    // 49 to "SysStatus" at 56, and the 4 after bit 58 to "Operational" at 63.
    row(48, nullptr);
    row(1, "Global EMCY");
    row(1, "Restart Enabled");
    row(6, nullptr);
    for (const char* b : {"SysStatus", "TeachReq", "PauseReq"}) row(1, b);
    row(4, nullptr);
    row(1, "Operational");
    row(qvfdrv::kMapOutputPdo + 3, out[3]);
    for (const char* b : {"Teach", "Machine is WIde", "Media feeding"}) row(1, b);
    row(qvfdrv::kMapTitle, "Devices");
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    for (int d = 0; d < 3; ++d)
        for (int b = 0; b < 8; ++b) row(1, n.device[d][b]);
    row(qvfdrv::kMapTitle, "Devices");
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    // Passes over the three device bytes shown in the block before, 3 * 8 bits.
    row(24, nullptr);
    for (int d = 3; d < 6; ++d)
        for (int b = 0; b < 8; ++b) row(1, n.device[d][b]);
    row(qvfdrv::kMapTitle, "Outputs");
    row(qvfdrv::kMapOutputPdo + 0, out[0]);
    for (int i = 0; i < 32; ++i) row(1, n.out[i]);
    row(0, nullptr);
    AddIoNames(rows.data());
}

FLEXI::~FLEXI() = default;

int FLEXI::Set(const char* key, const char* text, int value) {
    if (KeyIs(key, "Teach")) {
        // Only a flag is set here; Process carries it into the output image. The sleep keeps it up
        // for many cycles' worth of time, and the bit falls with the first Process after the
        // reset.
        teach_ = 1;
        drivers::Sleep(flexi::kTeachMs);
        teach_ = 0;
    } else if (KeyIs(key, "Input message")) {
        // Inputs count from 1, the array from 0. A null text removes the message, since Get skips
        // null entries.
        if (value >= 1 && value <= flexi::kInputs) inputMessages_[value - 1] = text;
        else Log(1, "Input message for input %d: no such input", value);
    }
    return 1;
}

int FLEXI::Get(const char* key, void* out, int) {
    if (KeyIs(key, "Version")) return in[3][7];
    if (!KeyIs(key, "Status")) return 1;
    if (!out) return 0;
    // The trailing parentheses zero the array, which gives the list its terminating null wherever
    // the filling stops. If the allocation fails, the caller receives a null list and the answer
    // 0.
    const char** list = new (std::nothrow) const char*[flexi::kStatusEntries]();
    *static_cast<const char***>(out) = list;
    // Before the first Process the images are still zero, and a zero loop byte reads as a broken
    // chain. Leaving here gives an empty list instead of seven false loop failures.
    if (!list || !cycled_.load(std::memory_order_acquire)) return 0;

    // One pass over the images the loop writes.
    std::uint8_t inputs[8], modules[8], loops[8];
    // The copies make a heading and its detail lines come from the same byte value, even if the
    // image changes while the list is built.
    std::memcpy(inputs, in[0], sizeof inputs);
    std::memcpy(modules, in[2], sizeof modules);
    std::memcpy(loops, in[3], sizeof loops);

    // Sized for 8 * 9 + 7 * 8 + 64 = 192 lines, so the loops below need no bounds check. A new
    // kind of line must be added to kWorstCaseLines too.
    const char* lines[flexi::kWorstCaseLines];
    int count = 0;
    bool failed = false;
    for (int m = 0; m < flexi::kModules; ++m) {
        if (!modules[m]) continue;
        failed = true;
        lines[count++] = kModuleTexts[m];
        for (int b = 0; b < 8; ++b)
            if (modules[m] & (1u << b)) lines[count++] = kModuleBits[b];
    }
    for (int l = 0; l < flexi::kLoops; ++l) {
        // Bit 0 set means the chain is in order, the reverse of the module bytes, where any set
        // bit is a failure. With 0x04 bit 0 is clear and bit 2 set, which lists the chain failure
        // and kLoopBits[1], "Node 1 not found".
        if (loops[l] & 1) continue;
        failed = true;
        lines[count++] = kLoopTexts[l];
        for (int b = 1; b < 8; ++b)
            if (loops[l] & (1u << b)) lines[count++] = kLoopBits[b - 1];
    }
    // Input messages are listed while their input is 0, but they leave failed alone, so a list
    // with messages only still answers 1.
    for (int n = 0; n < flexi::kInputs; ++n)
        if (inputMessages_[n] && !(inputs[n / 8] & (1u << (n % 8)))) lines[count++] = inputMessages_[n];

    // The list keeps its terminating null; what does not fit is named by one last line.
    constexpr int room = flexi::kStatusEntries - 1;
    if (count <= room) {
        for (int i = 0; i < count; ++i) list[i] = lines[i];
    } else {
        // One entry is given up for the closing line: with 192 lines, 126 are copied and entry 126
        // reads "... 66 more", leaving entry 127 null.
        for (int i = 0; i < room - 1; ++i) list[i] = lines[i];
        list[room - 1] = moreLine(count - (room - 1));
    }
    return failed ? 0 : 1;
}

int FLEXI::BindAxisOutput(int, const char* signal, ImageVar<std::uint8_t>* variable) {
    // "Teach" is not in this table and so answers -1; Process alone writes that bit.
    for (const NamedBit& b : kOutputBits) {
        if (KeyIs(signal, b.name)) {
            if (!variable) return -1;
            BindOutputBit(&out[3][b.bit / 8], variable, b.bit % 8);
            return 0;
        }
    }
    return -1;
}

int FLEXI::BindAxisInput(int, const char* signal, ImageVar<std::uint8_t>* variable) {
    if (!signal || !variable) return -1;
    int device = 0;
    // "Dev2" to "Dev7" bind a whole byte, bytes 0 to 5 of input PDO 2. A name without a number
    // after "Dev" goes on to the table search.
    if (KeyStartsWith(signal, "Dev") && std::sscanf(signal + 3, "%d", &device) == 1) {
        if (device < 2 || device > 7) return -1;
        BindInputByte(variable, &in[1][device - 2]);
        return 0;
    }
    for (const NamedBit& b : kInputBits) {
        if (KeyIs(signal, b.name)) {
            BindInputBit(variable, &in[1][b.bit / 8], b.bit % 8);
            return 0;
        }
    }
    return -1;
}

void FLEXI::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > flexi::kInputs || !variable) return;
    // Point 10 is byte 1, bit 1.
    BindInputBit(variable, &in[0][(point - 1) / 8], (point - 1) % 8);
}

void FLEXI::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 64 || !variable) return;
    BindOutputBit(&out[0][(point - 1) / 8], variable, (point - 1) % 8);
}

void FLEXI::Process() {
    // Only the teach bit is touched, because the bits bound through BindAxisOutput share this
    // byte.
    if (teach_) out[3][0] = static_cast<std::uint8_t>(out[3][0] | flexi::kTeach);
    else out[3][0] = static_cast<std::uint8_t>(out[3][0] & ~flexi::kTeach);
    // Pairs with the acquire in Get: whoever sees the flag also sees what this thread wrote before
    // it.
    cycled_.store(true, std::memory_order_release);
}

int FLEXI::InitDevice() {
    // Each buffer is one byte longer than its read, so the text stays terminated at full length.
    char deviceName[21] = {};
    char software[17] = {};
    node->ReadSDO(0x1008, 0, 20, deviceName, true);
    node->ReadSDO(0x100A, 0, 16, software, true);
    std::snprintf(version, sizeof version, "%s %s", deviceName, software);
    return qvfdrv::InitOk;
}
