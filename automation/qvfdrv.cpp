/*
 * Turns requests for up to kAxes axes of one field-bus device into flags and values that the
 * cyclic loop picks up, and carries data between the device's process image and the program's
 * variables. A motion call clears the old error, resets the axis's completion event, stores its
 * values and raises its request flag last; the waits then poll that event together with the error
 * word and fault input. Bind calls only record pointer pairs, and the Copy methods walk those
 * lists to move the data. The I/O map, owned by the node as an untyped pointer, gives points their
 * names and bit positions. SDO objects are written, dumped to text files and loaded back, with the
 * dictionaries supplying names for dumps and failed writes.
 */
#include "automation/qvfdrv.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/control/performance_counter.h"

using namespace qvfdrv;

namespace {

// Leaves the stored value untouched when the caller passes kKeep, so a motion can be repeated
// without giving its speeds again.
void keep(ImageVar<std::int32_t>& field, std::int32_t value) {
    if (value != kKeep) field = value;
}

// The node holds its map as void*, so it needs a deleter that restores the real type before the
// rows are freed.
void deleteMap(void* p) { delete static_cast<std::vector<IO_MAP_ROW>*>(p); }

// Kinds strictly between -kMapTitle and kMapTitle, except 0, describe a data field whose magnitude
// is its width in bits. 0 ends the map, and kinds from kMapTitle up are titles and PDO headers.
bool isField(std::int32_t kind) { return kind != 0 && kind < kMapTitle && kind > -kMapTitle; }

// Returns -1 for anything that is not a hex digit, which lets the parser refuse a damaged byte.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One value line of a configuration file: "0x%4X, %d, %d" then ",%02X" per byte.
bool parseConfigLine(const std::string& line, std::uint16_t& index, std::uint8_t& sub, std::uint8_t& length,
                     std::uint8_t bytes[16]) {
    unsigned idx = 0;
    int s = 0, l = 0, consumed = 0;
    // %n is not counted in the result, so 3 means index, subindex and length were read; consumed
    // then points at the first ",XX". The blanks that DumpSdo pads numbers with are skipped by the
    // conversions.
    if (std::sscanf(line.c_str(), "0x%4X, %d, %d%n", &idx, &s, &l, &consumed) != 3) return false;
    // The upper limit of 16 on the length keeps the loop below inside bytes[16].
    if (idx == 0 || idx > 0xFFFF || s < 0 || s > 255 || l < 0 || l > 16) return false;
    // For "0x6040, 0, 2,0F,00" parsing resumes at ",0F" and yields the bytes 0F and 00. Text after
    // the last byte, such as the name DumpSdo appends, is ignored.
    std::size_t pos = static_cast<std::size_t>(consumed);
    for (int i = 0; i < l; ++i) {
        // Each byte is ",XX"; a line with fewer bytes than its length is refused.
        if (pos + 3 > line.size() || line[pos] != ',') return false;
        int hi = hexDigit(line[pos + 1]), lo = hexDigit(line[pos + 2]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 3;
    }
    index = static_cast<std::uint16_t>(idx);
    sub = static_cast<std::uint8_t>(s);
    length = static_cast<std::uint8_t>(l);
    return true;
}

}  // namespace

QVFdrv::QVFdrv() {
    // No request runs yet: a wait on an idle axis returns at once.
    for (int i = 0; i < kAxes; ++i) {
        // The public pointers refer to this object's own axes, so they stay valid exactly as long
        // as the driver does.
        axis[i] = &axes[i];
        axes[i].done.Set();
    }
}

QVFdrv::~QVFdrv() {
    // The node may outlive its driver until the bus deletes it; it must not reach back into a deleted one.
    if (node && node->driver == this) node->driver = nullptr;
}

// Longer names are cut to fit and null becomes an empty name. strncpy writes no terminator when
// the text fills the buffer, hence the explicit zero.
void QVFdrv::SetName(const char* text) {
    std::strncpy(name, text ? text : "", sizeof name - 1);
    name[sizeof name - 1] = 0;
}

// Records the pair only; CopyInputs moves the position. An axis that does not exist or a null
// variable is ignored without a report.
void QVFdrv::BindStatus(int a, ImageVar<std::int32_t>* variable) {
    if (QVFaxis* ax = axisAt(a); ax && variable) in32_.push_back({variable, &ax->actualPosition});
}

void QVFdrv::Abort(int a) {
    if (QVFaxis* ax = axisAt(a)) ax->abortRequest = 1;
}

// Passes null through. Each reference taken here has to be given back through
// QVFauto::ReleaseDriver, or the driver is never destroyed.
QVFdrv* QVFdrv::AddRef(QVFauto*, QVFdrv* driver) {
    if (driver) driver->AddRef();
    return driver;
}

// Links a program variable to a command field of the axis, for CopyAxisOutputs to copy. Returns 0
// when bound, -1 for a missing axis or argument, and another nonzero value for an unknown signal.
// Signal names ignore case.
int QVFdrv::BindAxisOutput(int a, const char* signal, ImageVar<std::uint8_t>* variable) {
    QVFaxis* ax = axisAt(a);
    if (!ax || !signal || !variable) return -1;
    ImageVar<std::uint8_t>* field = nullptr;
    if (!strcasecmp(signal, "Power")) field = &ax->power;
    else if (!strcasecmp(signal, "Halt")) field = &ax->halt;
    else if (!strcasecmp(signal, "UnlockBrake")) field = &ax->unlockBrake;
    else if (!strcasecmp(signal, "ExternalStop")) field = &ax->externalStop;
    // No name matched, so this comparison is certain to be nonzero and serves as the failure
    // result.
    if (!field) return strcasecmp(signal, "ExternalStop");
    axisOut_.push_back({field, variable});
    return 0;
}

// The opposite direction of BindAxisOutput with the same results. "Halt" exists in both but means
// different fields: the halt command there, the halt input here.
int QVFdrv::BindAxisInput(int a, const char* signal, ImageVar<std::uint8_t>* variable) {
    QVFaxis* ax = axisAt(a);
    if (!ax || !signal || !variable) return -1;
    const ImageVar<std::uint8_t>* field = nullptr;
    if (!strcasecmp(signal, "Home")) field = &ax->homeSwitch;
    else if (!strcasecmp(signal, "NegLimit")) field = &ax->negLimit;
    else if (!strcasecmp(signal, "PosLimit")) field = &ax->posLimit;
    else if (!strcasecmp(signal, "Halt")) field = &ax->haltInput;
    else if (!strcasecmp(signal, "RefDone")) field = &ax->refDone;
    else if (!strcasecmp(signal, "Ready")) field = &ax->ready;
    else if (!strcasecmp(signal, "Emergency")) field = &ax->emergency;
    else if (!strcasecmp(signal, "Fault")) field = &ax->fault;
    if (!field) return strcasecmp(signal, "Fault");
    // The raw byte source stays null because the value comes from an axis field; CopyInputs
    // chooses between the two by testing field.
    inBytes_.push_back({variable, nullptr, field});
    return 0;
}

// Starts or ends a jog. Errors of the previous motion are cleared first, because a wait would
// otherwise report them as a failure of this one.
void QVFdrv::Jog(int a, int on, int mode, std::int32_t v1, std::int32_t v2, std::int32_t v3) {
    QVFaxis* ax = axisAt(a);
    if (!ax) return;
    ax->errorWord = ax->driverErrorWord = 0;
    ax->stopRequest = 0;
    // Ending a jog that is not running leaves nothing for the loop to complete, so the event is
    // set here; otherwise a following wait would last until its time-out.
    if (!on && !requests[a][2]) {
        ax->done.Set();
        return;
    }
    // Reset before the request is raised, so that a wait cannot take the previous motion's
    // completion for this one's.
    ax->done.Reset();
    ax->jogMode = static_cast<std::uint8_t>(mode);
    keep(ax->jog[0], v1);
    keep(ax->jog[1], v2);
    keep(ax->jog[2], v3);
    // The flag last: the loop takes the values with it.
    requests[a][2] = on != 0;
}

// Follows the same sequence as Jog, with its own values and request flag 3. Ending a run that is
// not active completes at once.
void QVFdrv::RunContinuous(int a, int on, int mode, std::int32_t v1, std::int32_t v2) {
    QVFaxis* ax = axisAt(a);
    if (!ax) return;
    ax->errorWord = ax->driverErrorWord = 0;
    ax->stopRequest = 0;
    if (!on && !requests[a][3]) {
        ax->done.Set();
        return;
    }
    ax->done.Reset();
    ax->contMode = static_cast<std::uint8_t>(mode);
    keep(ax->cont[0], v1);
    keep(ax->cont[1], v2);
    requests[a][3] = on != 0;
}

// Returns false only for an axis that does not exist; true means the request was placed, not that
// the motion has ended.
bool QVFdrv::Move(int a, int kind, std::int32_t target, std::int32_t v1, std::int32_t v2, std::int32_t v3,
                  std::int32_t v4) {
    QVFaxis* ax = axisAt(a);
    if (!ax) return false;
    ax->done.Reset();
    ax->errorWord = ax->driverErrorWord = 0;
    // Kind 3 is a halt: the target and the other values are ignored and no move request is raised.
    // The completion event has already been reset, so a wait after it needs the event to be set
    // again.
    if (kind == 3) {
        Halt(a);
        return true;
    }
    ax->stopRequest = 0;
    ax->moveKind = static_cast<std::uint8_t>(kind);
    ax->target = target;
    keep(ax->move[0], v1);
    keep(ax->move[1], v2);
    keep(ax->move[2], v3);
    keep(ax->move4, v4);
    // The flag last: the loop takes the values with it.
    requests[a][1] = 1;
    return true;
}

// Uses request flag 0. Values given as kKeep fall back to those of the last homing.
void QVFdrv::Home(int a, std::int32_t v1, std::int32_t v2) {
    QVFaxis* ax = axisAt(a);
    if (!ax) return;
    ax->done.Reset();
    ax->errorWord = ax->driverErrorWord = 0;
    // A halt given before belongs to the motion it stopped, not to this homing.
    ax->stopRequest = 0;
    keep(ax->home[0], v1);
    keep(ax->home[1], v2);
    requests[a][0] = 1;
}

int QVFdrv::SetAxisFlag(int a) {
    if (QVFaxis* ax = axisAt(a)) ax->alarm = 1;
    return a;
}

// Differs from Halt in the request value, 2 instead of 1, and in carrying a position. Like Halt it
// withdraws only the jog request; home, move and continuous flags stay up, so IsBusy remains true
// for them until they are cleared elsewhere.
void QVFdrv::Stop(int a, std::int32_t value) {
    QVFaxis* ax = axisAt(a);
    if (!ax) return;
    // The value before the flag: a cycle that sees the stop takes its own position, never the last stop's.
    ax->stopValue = value;
    ax->stopRequest = 2;
    requests[a][2] = 0;
}

void QVFdrv::Halt(int a) {
    QVFaxis* ax = axisAt(a);
    if (!ax) return;
    ax->stopRequest = 1;
    requests[a][2] = 0;
}

// Flag 0 is homing, 1 a move, 2 a jog and 3 a continuous run. A fault hides them all, and with
// several flags up the first test wins: homing and a move together give 2. 0 stands for an idle
// axis and for one that does not exist.
int QVFdrv::GetAxisState(int a) {
    QVFaxis* ax = axisAt(a);
    if (!ax) return 0;
    if (ax->fault) return -1;
    if (requests[a][0]) return 2;
    if (requests[a][2]) return 3;
    if (requests[a][1]) return 4;
    if (requests[a][3]) return 5;
    return 0;
}

bool QVFdrv::IsBusy(int a) {
    if (!axisAt(a)) return false;
    return requests[a][0] || requests[a][1] || requests[a][2] || requests[a][3];
}
bool QVFdrv::IsJogging(int a) { return axisAt(a) && requests[a][2]; }
// An axis that does not exist is never busy and therefore counts as standing.
bool QVFdrv::IsStanding(int a) { return !IsBusy(a); }
// Only a Halt (request 1) qualifies, not a Stop (request 2). The next Jog, RunContinuous, Home or
// ordinary Move clears it.
bool QVFdrv::IsHalted(int a) const { return a >= 0 && a < kAxes && axes[a].stopRequest == 1; }
bool QVFdrv::IsMoving(int a) { return axisAt(a) && requests[a][1]; }
bool QVFdrv::IsRunning(int a) { return axisAt(a) && requests[a][3]; }

bool QVFdrv::RaiseAxisError(int a, std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3) {
    return raise(a, code, v1, v2, v3, nullptr);
}

bool QVFdrv::RaiseDeviceError(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3) {
    return raise(-1, code, v1, v2, v3, nullptr);
}

bool QVFdrv::RaiseDeviceErrorText(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3,
                                  const char* text) {
    return raise(-1, code, v1, v2, v3, text);
}

// Without an application object the text is dropped, so drivers must register after it exists. The
// device description is a local that the application is handed by address.
void QVFdrv::registerRow(int a, std::int32_t code, std::int32_t v1, std::int32_t v2, const char* text,
                         std::int32_t flags) {
    QVFapp* app = QVFapp::Instance();
    if (!app) return;
    ErrorDevice device;
    device.id = deviceId;
    device.name = name;
    for (int i = 0; i < kAxes; ++i) device.axisNames[static_cast<std::size_t>(i)] = axes[i].name;
    app->RegisterError(&device, errorAxis(a), code, v1, v2, 0, text ? text : "", flags);
}

void QVFdrv::RegisterError(std::int32_t code, const char* text, std::int32_t flags) {
    registerRow(-1, code, 0, 0, text, flags);
}
void QVFdrv::RegisterError(std::int32_t code, std::int32_t subcode, const char* text, std::int32_t flags) {
    registerRow(-1, code, subcode, 0, text, flags);
}
void QVFdrv::RegisterError(std::int32_t code, std::int32_t v1, std::int32_t v2, const char* text, std::int32_t flags) {
    registerRow(-1, code, v1, v2, text, flags);
}
void QVFdrv::RegisterAxisError(int a, std::int32_t code, const char* text, std::int32_t flags) {
    registerRow(a, code, 0, 0, text, flags);
}
void QVFdrv::RegisterAxisError(int a, std::int32_t code, std::int32_t v1, const char* text, std::int32_t flags) {
    registerRow(a, code, v1, 0, text, flags);
}

// Common path of the error methods. The result says that the axis existed and the error was
// raised, not whether the application accepted it.
bool QVFdrv::raise(int a, std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3, const char* text) {
    // A device error (negative axis) is stored in axis 0, so waits on axis 0 fail with -1 until a
    // new motion clears it. The query keeps the negative number and an empty axis name.
    QVFaxis* ax = axisAt(a < 0 ? 0 : a);
    if (!ax) return false;
    ax->errorWord = static_cast<std::uint32_t>(code);
    AutoErrorQuery q;
    q.driver = this;
    q.deviceId = deviceId;
    q.deviceName = name;
    q.axis = a;
    q.axisName = a >= 0 ? ax->name : "";
    q.code = code;
    q.value1 = v1;
    q.value2 = v2;
    q.value3 = v3;
    q.text = text;
    RaiseAutomationError(q);
    return true;
}

// Takes the first empty slot, which keeps the used slots contiguous; WriteSdo and DumpSdo stop at
// the first empty one. With all slots taken the table is not added. Only the pointers are kept, so
// table and extension must outlive the driver.
void QVFdrv::AddVariable(const SDO_DICT_ROW* dictionary, const char* extension) {
    for (auto& d : dictionaries) {
        if (!d.dictionary) {
            d.dictionary = dictionary;
            d.extension = extension;
            return;
        }
    }
}

// The cast is valid only while the node's map is stored as this vector type, as SetIoNames and
// AddIoNames do. Null without a node or a map.
std::vector<IO_MAP_ROW>* QVFdrv::map() const {
    return node ? static_cast<std::vector<IO_MAP_ROW>*>(node->ioMap) : nullptr;
}

// Replaces the node's map by a copy of the rows. byteSize is the size of the whole array in bytes,
// not a row count; copying ends at that size or at the first row of kind 0.
void QVFdrv::SetIoNames(const IO_MAP_ROW* rows, std::size_t byteSize) {
    if (!node) return;
    auto* rowsCopy = new std::vector<IO_MAP_ROW>();
    std::size_t count = byteSize / sizeof(IO_MAP_ROW);
    for (std::size_t i = 0; rows && i < count && rows[i].kind != 0; ++i) rowsCopy->push_back(rows[i]);
    // An end row is added even when the source had none, since readers such as AddIoNames rely on
    // it.
    rowsCopy->push_back(IO_MAP_ROW{});
    // The old map is freed only after the copy is complete, and by the deleter stored along with
    // it, which must match how it was allocated.
    if (node->ioMap && node->ioMapDeleter) node->ioMapDeleter(node->ioMap);
    node->ioMap = rowsCopy;
    node->ioMapDeleter = deleteMap;
}

void QVFdrv::AddIoNames(const IO_MAP_ROW* rows) {
    if (!node) return;
    if (!node->ioMap) {
        node->ioMap = new std::vector<IO_MAP_ROW>();
        node->ioMapDeleter = deleteMap;
    }
    // The stored map keeps its end row last: readers walk it until kind 0.
    auto* stored = map();
    // The old end row has to go first, or readers would stop there and never reach the appended
    // rows.
    if (!stored->empty() && stored->back().kind == 0) stored->pop_back();
    for (const IO_MAP_ROW* r = rows; r && r->kind != 0; ++r) stored->push_back(*r);
    stored->push_back(IO_MAP_ROW{});
}

// Replaces the first field whose name matches exactly, including case. From then on the point is
// found under its new name only, so a second renaming has to use that one.
bool QVFdrv::SetIoPointName(const char* point, const char* displayName) {
    auto* rows = map();
    if (!rows || !point) return false;
    for (auto& r : *rows) {
        if (isField(r.kind) && r.pointer && !std::strcmp(static_cast<const char*>(r.pointer), point)) {
            // Stores the pointer, not a copy, so the display text must live as long as the map.
            r.pointer = displayName;
            return true;
        }
    }
    return false;
}

// Walks the map while adding up field widths, so that each field's bit offset within its PDO is
// known when its name matches. The comparison ignores case, and 0 means not found.
std::uint32_t QVFdrv::FindIoPoint(const char* field, int filter) const {
    auto* rows = map();
    if (!rows || !field) return 0;
    bool output = false;
    int pdo = -1;
    int bit = 0;
    for (const auto& r : *rows) {
        if (r.kind == kMapTitle) continue;
        // Output headers must be tested before input headers, since the input test accepts every
        // kind above kMapTitle. Each header restarts the bit offset, because offsets count from
        // the start of its PDO.
        if (r.kind >= kMapOutputPdo) {
            output = true;
            pdo = r.kind - kMapOutputPdo;
            bit = 0;
            continue;
        }
        if (r.kind > kMapTitle) {
            output = false;
            pdo = r.kind - kMapInputPdo;
            bit = 0;
            continue;
        }
        if (!isField(r.kind)) continue;
        int width = r.kind < 0 ? -r.kind : r.kind;
        bool sectionOk = filter == AnySection || (filter == OutputSection && output) || (filter == InputSection && !output);
        if (pdo >= 0 && sectionOk && r.pointer && !strcasecmp(static_cast<const char*>(r.pointer), field)) {
            return (output ? 1u : 0u) | (static_cast<std::uint32_t>(node->line & 0x7) << 1) |
                   (static_cast<std::uint32_t>(node->nodeId & 0x3F) << 4) |
                   (static_cast<std::uint32_t>(pdo & 0xF) << 10) | (static_cast<std::uint32_t>(bit & 0x7F) << 14) |
                   (static_cast<std::uint32_t>(width & 0x3F) << 21);
        }
        // Unnamed and filtered-out fields advance the offset too; skipping them would shift every
        // later point of the PDO.
        bit += width;
    }
    return 0;
}

void QVFdrv::SetIoPointValue(const char* field, std::uint32_t value) {
    if (!node) return;
    std::uint32_t packed = FindIoPoint(field, InputSection);
    int pdo = packed ? static_cast<int>((packed >> 10) & 0xF) : 0;
    if (pdo < accdev::kMaxPdos) node->rxSettings[pdo] = value;
}

// Reports the number of titles and the most rows in one module, counting its title and its rows
// with a text. Two modules with 3 and 5 named rows give 2 and 6. Null is returned when the map
// holds nothing but its end row.
const IO_MAP_ROW* QVFdrv::GetIoMap(int* modules, int* largest) const {
    auto* rows = map();
    int titles = 0, best = 0, current = 0;
    if (rows) {
        for (const auto& r : *rows) {
            if (r.kind == kMapTitle) {
                ++titles;
                best = std::max(best, current);
                current = 1;
            } else if (r.pointer) {
                ++current;
            }
        }
    }
    // The last module has no following title to close it, so its count is compared here.
    best = std::max(best, current);
    if (modules) *modules = titles;
    if (largest) *largest = best;
    return rows && rows->size() > 1 ? rows->data() : nullptr;
}

namespace {
// Builds the name a point has in the map before renaming: module 2, point 5 of "D.IN" is
// "D.IN:2:5", while module 0 leaves the module out and gives "D.IN:5".
std::string pointText(const char* kind, int module, int point) {
    char text[32];
    if (module) std::snprintf(text, sizeof text, "%s:%d:%d", kind, module, point);
    else std::snprintf(text, sizeof text, "%s:%d", kind, point);
    return text;
}
}  // namespace

// The renaming looks for the generated point name and its result is ignored: the variable is bound
// even if the map has no such point. A null display name leaves the map as it is.
void QVFdrv::BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable, const char* displayName) {
    if (displayName) SetIoPointName(pointText("D.IN", module, point).c_str(), displayName);
    BindDigitalInput(module, point, variable);
}
void QVFdrv::BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable, const char* displayName) {
    if (displayName) SetIoPointName(pointText("D.OUT", module, point).c_str(), displayName);
    BindDigitalOutput(module, point, variable);
}
void QVFdrv::BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable, const char* displayName) {
    if (displayName) SetIoPointName(pointText("A.IN", module, point).c_str(), displayName);
    BindAnalogInput(module, point, variable);
}
void QVFdrv::BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable, const char* displayName) {
    if (displayName) SetIoPointName(pointText("A.OUT", module, point).c_str(), displayName);
    BindAnalogOutput(module, point, variable);
}
// Binds consecutive variables to points spaced by stride within one module: first 1, stride 2,
// count 3 connects points 1, 3 and 5 to variables 0, 1 and 2.
void QVFdrv::BindDigitalInputs(int module, int first, int stride, int count, ImageVar<std::uint8_t>* variables) {
    for (int i = 0; i < count; ++i) BindDigitalInput(module, first + i * stride, &variables[i]);
}
void QVFdrv::BindDigitalOutputs(int module, int first, int stride, int count, ImageVar<std::uint8_t>* variables) {
    for (int i = 0; i < count; ++i) BindDigitalOutput(module, first + i * stride, &variables[i]);
}
void QVFdrv::BindAnalogInputs(int module, int first, int stride, int count, ImageVar<std::int16_t>* variables) {
    for (int i = 0; i < count; ++i) BindAnalogInput(module, first + i * stride, &variables[i]);
}
void QVFdrv::BindAnalogOutputs(int module, int first, int stride, int count, ImageVar<std::int16_t>* variables) {
    for (int i = 0; i < count; ++i) BindAnalogOutput(module, first + i * stride, &variables[i]);
}

// The bind helpers keep raw pointers that the Copy methods follow on each call, so variable and
// image must both stay in place while the driver is in use.
void QVFdrv::BindInput16(ImageVar<std::int16_t>* d, const std::uint16_t* s) { in16_.push_back({d, s}); }
void QVFdrv::BindOutput16(std::uint16_t* d, const ImageVar<std::int16_t>* s) { out16_.push_back({d, s}); }
void QVFdrv::BindInputBit(ImageVar<std::uint8_t>* d, const std::uint8_t* s, int bit) {
    // Only the position within the byte is kept, so the caller must already have advanced the
    // pointer to the right byte: bit 10 here means bit 2.
    inBits_.push_back({d, s, bit & 7});
}
void QVFdrv::BindOutputBit(std::uint8_t* d, const ImageVar<std::uint8_t>* s, int bit) {
    outBits_.push_back({d, s, bit & 7});
}
void QVFdrv::BindInputByte(ImageVar<std::uint8_t>* d, const std::uint8_t* s) { inBytes_.push_back({d, s, nullptr}); }
void QVFdrv::BindAxisOutputByte(ImageVar<std::uint8_t>* d, const ImageVar<std::uint8_t>* s) {
    axisOut_.push_back({d, s});
}

// Delivers positions, axis signals and raw image data to the program's variables. Bits arrive as 0
// or 1, and words keep their bit pattern, so 0xFFFF becomes -1.
void QVFdrv::CopyInputs() {
    for (const auto& c : in32_) *c.destination = c.source->load();
    for (const auto& c : inBytes_) *c.destination = c.field ? c.field->load() : *c.source;
    for (const auto& c : inBits_) *c.destination = static_cast<std::uint8_t>((*c.source >> c.bit) & 1);
    for (const auto& c : in16_) *c.destination = static_cast<std::int16_t>(*c.source);
}

void QVFdrv::CopyAxisOutputs() {
    for (const auto& c : axisOut_) *c.destination = c.source->load();
}

// Each bit is merged into its byte so that neighbouring outputs survive: setting bit 3 in 0x81
// gives 0x89, clearing it gives 0x81 again.
void QVFdrv::CopyOutputs() {
    for (const auto& c : outBits_) {
        if (c.source->load()) *c.destination = static_cast<std::uint8_t>(*c.destination | (1u << c.bit));
        else *c.destination = static_cast<std::uint8_t>(*c.destination & ~(1u << c.bit));
    }
    for (const auto& c : out16_) *c.destination = static_cast<std::uint16_t>(c.source->load());
}

// If the write fails and a dictionary lists the object, the bus error is cleared and replaced by
// device error 434 carrying the object's name. For an unlisted object the bus error is left as it
// is, and the caller gets only false.
bool QVFdrv::WriteSdo(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* value,
                      const char* layout) {
    if (!node) return false;
    if (node->SendSDOWithLayout(index, subindex, length, value, layout)) return true;
    for (const auto& d : dictionaries) {
        if (!d.dictionary) break;
        for (const SDO_DICT_ROW* r = d.dictionary; r->index != 0; ++r) {
            if (r->index == index && r->subindex == subindex) {
                FieldBus::ClearError();
                RaiseDeviceErrorText(434, index, subindex, 0, r->name);
                return false;
            }
        }
    }
    return false;
}

// Writes the objects of a text file as DumpSdo produces it. A bad line or failed write does not
// stop the rest but makes the result kConfigFailed. With compare, only differing objects are
// written, and changed becomes 1 at the first difference.
int QVFdrv::LoadSdoConfig(const char* file, bool compare, int* changed) {
    if (changed) *changed = 0;
    std::ifstream in(file ? file : "");
    if (!in) return kConfigMissing;
    bool failed = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '/' || line[0] == '#') continue;
        std::uint16_t index;
        std::uint8_t sub, length;
        std::uint8_t bytes[16];
        if (!parseConfigLine(line, index, sub, length, bytes)) {
            // Lines of blanks and tabs are harmless; any other line that cannot be parsed counts
            // as a failure.
            if (line.find_first_not_of(" \t") != std::string::npos) failed = true;
            continue;
        }
        if (length == 0) continue;  // an object the dump could not read
        if (compare && node) {
            std::uint8_t current[16] = {};
            // Without the current value no comparison is possible, so loading ends here; objects
            // written before this point stay written.
            if (node->ReadSDO(index, sub, length, current, true) == 0) return kConfigFailed;
            if (std::memcmp(current, bytes, length) == 0) continue;
            if (changed) *changed = 1;
        }
        if (!WriteSdo(index, sub, length, bytes, nullptr)) failed = true;
    }
    return failed ? kConfigFailed : 0;
}

bool QVFdrv::DumpSdo() {
    if (!node) return false;
    std::FILE* out = nullptr;
    const char* previous = nullptr;
    for (const auto& d : dictionaries) {
        if (!d.dictionary) break;
        // Neighbouring dictionaries with the same extension share one file; a change of extension
        // closes it and opens the next, named after the driver.
        if (!previous || !d.extension || std::strcmp(previous, d.extension) != 0) {
            if (out) std::fclose(out);
            std::string path = std::string(name) + "." + (d.extension ? d.extension : "");
            out = std::fopen(path.c_str(), "w");
            if (!out) return false;
        }
        previous = d.extension;
        for (const SDO_DICT_ROW* r = d.dictionary; r->index != 0; ++r) {
            std::uint8_t buffer[16] = {};
            // The length comes from the read itself: the dictionary does not store one.
            std::uint32_t length = node->ReadSDO(r->index, r->subindex, sizeof buffer, buffer, true);
            if (length > 16) length = 16;
            std::fprintf(out, "0x%4X, %2d, %u", r->index, r->subindex, length);
            for (std::uint32_t i = 0; i < length; ++i) std::fprintf(out, ",%02X", buffer[i]);
            // Lines up the names: each byte took three characters, so 2 bytes get (34 - 6) / 8 = 3
            // tabs, and 16 bytes give a negative count and no tab.
            int tabs = (34 - 3 * static_cast<int>(length)) / 8;
            for (int i = 0; i < tabs; ++i) std::fputc('\t', out);
            const char* pname = r->name ? r->name : "";
            if (length == 0) std::fprintf(out, " Read Error!\n");
            else if (length == 1) std::fprintf(out, " %s = %d\n", pname, buffer[0]);
            else if (length == 2) std::fprintf(out, " %s = %d\n", pname, static_cast<std::int16_t>(buffer[0] | buffer[1] << 8));
            else if (length == 4) {
                std::int32_t v;
                std::memcpy(&v, buffer, 4);
                std::fprintf(out, " %s = %d\n", pname, v);
            } else std::fprintf(out, " %s\n", pname);
        }
    }
    if (out) std::fclose(out);
    return true;
}

// Has no time limit: it returns only once the completion event is set, by the loop or by
// ReleaseWaiters. The error word is read after that to tell success from failure.
bool QVFdrv::WaitAxis(int a) {
    QVFaxis* ax = axisAt(a);
    if (!ax) return false;
    ax->done.Wait();
    return !ax->fault && !ax->errorWord;
}

// Returns 1 when the condition is met, 0 on time-out and -1 on an error. Null entries are skipped.
// With nothing to wait for, an "all" wait succeeds at once, while an "any" wait can only time out.
int QVFdrv::WaitAxes(const QVFaxis* const* list, int count, bool all, std::uint32_t timeoutMs) {
    // The deadline follows the machine's clock, so waits run on simulated time in stepped tests.
    const std::int64_t deadline = qvf::control::PerformanceCounter() + qvf::control::MsToTicks(timeoutMs);
    for (;;) {
        bool anyDone = false, allDone = true;
        for (int i = 0; i < count; ++i) {
            const QVFaxis* ax = list[i];
            if (!ax) continue;
            // Tested before completion, so a failed axis ends the wait even if it is also marked
            // done or another axis has finished.
            if (ax->errorWord || ax->fault) return -1;
            if (const_cast<QVFaxis*>(ax)->done.IsSet()) anyDone = true;
            else allDone = false;
        }
        if (all ? allDone : anyDone) return 1;
        // Comes after the completion test, so even a time-out of 0 checks every axis once.
        if (timeoutMs != kNoTimeLimit && qvf::control::PerformanceCounter() >= deadline) return 0;
        // Completion events are set from the loop thread; a short poll keeps one wait over many events simple.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int QVFdrv::WaitAll(std::initializer_list<AxisRef> axes, std::uint32_t timeoutMs) {
    std::vector<const QVFaxis*> list;
    for (const AxisRef& r : axes) list.push_back(r.axis);
    return WaitAxes(list.data(), static_cast<int>(list.size()), true, timeoutMs);
}

int QVFdrv::WaitAny(std::initializer_list<AxisRef> axes, std::uint32_t timeoutMs) {
    std::vector<const QVFaxis*> list;
    for (const AxisRef& r : axes) list.push_back(r.axis);
    return WaitAxes(list.data(), static_cast<int>(list.size()), false, timeoutMs);
}

// Returns -2 without a driver or axis, 2 when timeoutMs is 0 and the request was only placed, else
// the result of the wait. ExecuteJog and ExecuteMove answer the same way.
int QVFdrv::ExecuteHome(std::uint32_t timeoutMs, QVFdrv* d, int a, std::int32_t v1, std::int32_t v2) {
    if (!d || !d->axisAt(a)) return -2;
    d->Home(a, v1, v2);
    if (timeoutMs == 0) return 2;
    return WaitAny({d->axis[a]}, timeoutMs);
}

int QVFdrv::ExecuteJog(std::uint32_t timeoutMs, QVFdrv* d, int a, int on, int mode, std::int32_t v1,
                       std::int32_t v2, std::int32_t v3) {
    if (!d || !d->axisAt(a)) return -2;
    d->Jog(a, on, mode, v1, v2, v3);
    if (timeoutMs == 0) return 2;
    return WaitAny({d->axis[a]}, timeoutMs);
}

int QVFdrv::ExecuteMove(std::uint32_t timeoutMs, QVFdrv* d, int a, int kind, std::int32_t target,
                        std::int32_t v1, std::int32_t v2, std::int32_t v3, std::int32_t v4) {
    if (!d || !d->axisAt(a)) return -2;
    d->Move(a, kind, target, v1, v2, v3, v4);
    if (timeoutMs == 0) return 2;
    return WaitAny({d->axis[a]}, timeoutMs);
}

// Places the request on axis 0 without waiting, so the answer is 2, or -2 without a driver.
int QVFdrv::MoveAxis0(QVFdrv* d, int kind, std::int32_t target, std::int32_t v1, std::int32_t v2, std::int32_t v3,
                      std::int32_t v4) {
    return ExecuteMove(0, d, 0, kind, target, v1, v2, v3, v4);
}

bool QVFdrv::IsJoggingAxis0(QVFdrv* d) { return d && d->IsJogging(0); }

// Checks error text, warning text and the ready signal in that order, with codes -3, -2, 1 and 0,
// or -1 when offline. Except for "Offline", the text lives in the axis and is overwritten by the
// next call for it.
const char* QVFdrv::GetStatusText(QVFdrv* d, int a, int* code) {
    if (!d || !d->axisAt(a)) {
        if (code) *code = -1;
        return "Offline";
    }
    QVFaxis* ax = d->axis[a];
    char buffer[256] = {};
    if (d->Get("ErrorMessage", buffer, a) && buffer[0]) {
        buffer[sizeof buffer - 1] = 0;
        std::snprintf(ax->statusText, sizeof ax->statusText, "Error: %s", buffer);
        if (code) *code = -3;
    } else if (std::memset(buffer, 0, sizeof buffer), d->Get("WarningMessage", buffer, a) && buffer[0]) {
        buffer[sizeof buffer - 1] = 0;
        std::snprintf(ax->statusText, sizeof ax->statusText, "Warning: %s", buffer);
        if (code) *code = -2;
    } else if (ax->ready) {
        std::snprintf(ax->statusText, sizeof ax->statusText, "Ready");
        if (code) *code = 1;
    } else {
        std::snprintf(ax->statusText, sizeof ax->statusText, "Not ready!");
        if (code) *code = 0;
    }
    return ax->statusText;
}

// Sets bit i when axis 0 of driver i is ready. The list ends at a pointer of value -1 or after 32
// entries; a null entry keeps its bit position. Ready drivers at 0 and 2 with null between give 5.
std::uint32_t QVFdrv::CollectReady(QVFdrv* const* drivers) {
    std::uint32_t mask = 0;
    for (int i = 0; i < 32 && drivers && drivers[i] != reinterpret_cast<QVFdrv*>(-1); ++i)
        if (drivers[i] && drivers[i]->axes[0].ready) mask |= 1u << i;
    return mask;
}

// Ends waits that nothing would complete any more, on every axis that is busy or not yet marked
// done.
void QVFdrv::ReleaseWaiters(std::uint32_t errorCode) {
    for (int a = 0; a < kAxes; ++a) {
        if (IsBusy(a) || !axes[a].done.IsSet()) {
            // An earlier error is kept as the more precise cause. The word is written before the
            // event, so a thread woken in WaitAxis already sees the failure.
            if (!axes[a].errorWord) axes[a].errorWord = errorCode;
            axes[a].done.Set();
        }
    }
}

// Registers the common axis errors for any device and any axis. Sub-code 0 is a code's generic
// text, so 512 has one for an unspecified limit switch besides those for the minimum and maximum
// switch.
void QVFdrv::RegisterAxisErrors() {
    static const struct {
        std::int32_t code, sub;
        const char* text;
        std::int32_t flags;
    } rows[] = {
        {501, 0, "$d|<Jog not started>", 0},
        {502, 0, "$d|<Home not started>", 0},
        {503, 0, "$d|<Move not started>", 0},
        {504, 0, "$d|<Jog timeout>", 0},
        {505, 0, "$d|<Home timeout>", 0},
        {506, 0, "$d|<Move timeout>", 0},
        {507, 0, "$d|<Following error>", 0x10},
        {508, 0, "$d|<Home not executed>", 0x10},
        {509, 0, "$d|<Requested position out of range>", 0x32},
        {510, 0, "$d|<Driver halted!>", 0x100},
        {511, 0, "$d|<Driver fault!>", 0},
        {512, 0, "$d|<Limit switch reached>", 0},
        {512, 1, "$d|<Min. limit switch reached>", 0},
        {512, 2, "$d|<Max. limit switch reached>", 0},
        {513, 1, "$d|<Min. software limit reached>", 0},
        {513, 2, "$d|<Max. software limit reached>", 0},
        {514, 0, "$d|<Invalid parameter>", 0},
        {515, 0, "$d|<STO activated while powered>", 0},
    };
    for (const auto& r : rows) RegisterAutomationError(true, true, r.code, r.sub, r.text, r.flags);
}
