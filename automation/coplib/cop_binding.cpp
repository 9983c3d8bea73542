/*
 * Loads the vendor CANopen library of one generation and forwards each operation to the address
 * found for it. load fills the procedure table in the generation's bind order; the operations
 * fetch their address through entry, cast it to the right signature and pass on the fields of the
 * argument records. Results go through check, which turns a nonzero code into a CopLibException,
 * or through drained for the four queue reads, where an empty queue is a normal return.
 * ReleaseBoard alone hands its result back unexamined. load must come first, then InitBoard, which
 * obtains the handle the other calls pass.
 */
#include "automation/coplib/cop_binding.h"

#include <cstdio>
#include <string>

#include "automation/coplib/cop_lib_exception.h"
#include "automation/coplib/cop_library_files.h"
#include "corelib/system/platform_manager.h"

namespace qv::coplib {

namespace {

constexpr std::int32_t kRefused = -1;
constexpr std::int32_t kCannotLoad = -2;

// Ties an exported name to the table field for its address, so load and entry can both reach the
// field from a CopOp.
struct EntrySlot {
    const char* name;
    void* CopProcTable::*slot;
};

// In the order of CopOp.
constexpr EntrySlot kEntries[kCopOpCount] = {
    {"COP_InitBoard", &CopProcTable::InitBoard},
    {"COP_InitInterface", &CopProcTable::InitInterface},
    {"COP_DefineCallbacks", &CopProcTable::DefineCallbacks},
    {"COP_SetSDOTimeOut", &CopProcTable::SetSDOTimeOut},
    {"COP_SetCommTimeOut", &CopProcTable::SetCommTimeOut},
    {"COP_AddNode", &CopProcTable::AddNode},
    {"COP_CreatePDO", &CopProcTable::CreatePDO},
    {"COP_ResetComm", &CopProcTable::ResetComm},
    {"COP_SearchNode", &CopProcTable::SearchNode},
    {"COP_WriteSDO", &CopProcTable::WriteSDO},
    {"COP_StartNode", &CopProcTable::StartNode},
    {"COP_StopNode", &CopProcTable::StopNode},
    {"COP_ResetNode", &CopProcTable::ResetNode},
    {"COP_ReleaseBoard", &CopProcTable::ReleaseBoard},
    {"COP_ReadPDO", &CopProcTable::ReadPDO},
    {"COP_GetEmergencyObj", &CopProcTable::GetEmergencyObj},
    {"COP_CheckSync", &CopProcTable::CheckSync},
    {"COP_GetEvent", &CopProcTable::GetEvent},
    {"COP_EnterPreOperational", &CopProcTable::EnterPreOperational},
    {"COP_WritePDO", &CopProcTable::WritePDO},
    {"COP_RequestPDO", &CopProcTable::RequestPDO},
    {"COP_ReadSDO", &CopProcTable::ReadSDO},
    {"COP_DeleteNode", &CopProcTable::DeleteNode},
    {"COP_GetStatus", &CopProcTable::GetStatus},
    {"COP_GetNodeState", &CopProcTable::GetNodeState},
};

// The enum value is the index, so a new CopOp needs its row at the same position in kEntries; a
// row out of place would call the wrong function.
const EntrySlot& slotOf(CopOp op) { return kEntries[static_cast<int>(op)]; }

// The fixed part of a failure text; the result follows it as a signed decimal number.
std::string failurePrefix(CopOp op, std::int32_t generation) {
    // The wording depends on the operation and sometimes on the generation. With result -3 in
    // generation 5, StartNode gives "COP_StartNode 5 failed with error code = -3", while ResetComm
    // gives the same form without the equals sign.
    const char* tail = " failed with error code = ";
    switch (op) {
        case CopOp::ResetComm:
        case CopOp::SearchNode:
        case CopOp::WriteSDO:
        case CopOp::StopNode:
        case CopOp::ResetNode:
        case CopOp::GetEvent: tail = " failed with error code "; break;
        case CopOp::InitBoard:
            if (generation == 6) tail = " failed with error code ";
            break;
        case CopOp::SetSDOTimeOut:
            if (generation == 5) tail = " failed with error code ";
            break;
        case CopOp::ReadPDO:
            if (generation == 6) tail = " failed with error code ";
            break;
        case CopOp::WritePDO:
            if (generation != 4) tail = " vfailed with error code = ";
            break;
        default: break;
    }
    return std::string(slotOf(op).name) + " " + std::to_string(generation) + tail;
}

// These four fetch queued items, so only for them does "no more data" count as a normal result.
bool isDrain(CopOp op) {
    return op == CopOp::ReadPDO || op == CopOp::GetEmergencyObj || op == CopOp::CheckSync || op == CopOp::GetEvent;
}

template <class T>
const T& need(const T* p) {
    // Raised before the vendor function is called, so the library does not see a null where a
    // value has to be read.
    if (!p) throw CopLibException("bad api call (null argument)", kRefused);
    return *p;
}

// These three read the value behind the pointer at the time of the call, so a handle or number
// changed by the caller takes effect at the next operation.
std::uint16_t board(const CopBoardArgs& b) { return need(b.handle); }
std::uint8_t node(const CopNodeArgs& n) { return need(n.node); }
std::uint8_t pdo(const CopPdoArgs& p) { return need(p.number); }

}  // namespace

const char* copEntryName(CopOp op) { return slotOf(op).name; }

CopBinding::CopBinding(const CopGeneration& generation)
    : generation_(generation), table_(std::make_unique<CopProcTable>()) {}

CopBinding::~CopBinding() = default;

void CopBinding::load(const char** libraryName) {
    // A second load would overwrite the library handle and leave the first library without an
    // owner; unload has to come between.
    if (table_->library) {
        throw CopLibException("bad api call (cop" + std::to_string(generation_.digit) + "lib already initialized)",
                              kRefused);
    }
    const char* file = copLibraryFile(generation_.digit);
    table_->library = loadByFileName(file);
    try {
        if (!table_->library) throw CopLibException(std::string("cannot load library '") + file + "'", kCannotLoad);
        // Set before the procedures are looked up, so the caller knows the file name even when one
        // of them is missing. The pointer itself is passed on, not a copy of the text.
        if (libraryName) *libraryName = file;
        auto& platform = qv::system::platform();
        // The bind order decides which missing procedure is reported first.
        for (int i = 0; i < generation_.bindCount; ++i) {
            const EntrySlot& entry = slotOf(generation_.bindOrder[i]);
            void* address = platform.getProcAddress(table_->library, entry.name);
            // One missing procedure fails the whole load, so a wrong library shows up here and not
            // at some later call.
            if (!address) {
                throw CopLibException(std::string("cannot find procedure '") + entry.name + "' in library '" + file +
                                          "'",
                                      kRefused);
            }
            (*table_).*entry.slot = address;
        }
    } catch (...) {
        // Frees the library after a failed lookup; if it could not be opened at all, unload
        // returns at once.
        unload();
        throw;
    }
}

void CopBinding::unload() {
    if (!table_->library) return;
    qv::system::platform().freeLibrary(table_->library);
    // Clearing the handle makes a repeated unload harmless and lets load run again.
    table_->library = nullptr;
}

// The cast checks nothing: F must be the exact signature of this operation in this generation, or
// the arguments reach the library wrongly. That is why the callers branch on the digit where
// signatures differ.
template <class F>
F CopBinding::entry(CopOp op) const {
    void* address = (*table_).*slotOf(op).slot;
    // A generation without this entry point, or a library not (or no longer) loaded: never call null.
    if (!address) {
        throw CopLibException(std::string("bad api call (") + slotOf(op).name + " not available in cop" +
                                  std::to_string(generation_.digit) + "lib)",
                              kRefused);
    }
    return reinterpret_cast<F>(address);
}

std::int32_t CopBinding::check(CopOp op, std::uint16_t result) const {
    if (result == 0) return 0;
    // The vendor result is an unsigned 16-bit word that carries a signed code: 65533 becomes -3,
    // both in the text and in the exception's code.
    std::int32_t code = static_cast<std::int16_t>(result);
    throw CopLibException(failurePrefix(op, generation_.digit) + std::to_string(code), code);
}

// The drain loops end on "nothing more queued": that is their normal end, not a failure.
std::int32_t CopBinding::drained(CopOp op, std::uint16_t result) const {
    // The caller can repeat a read while it returns 0 and stop at kCopNoMoreData; other nonzero
    // results still throw through check.
    if (isDrain(op) && result == cop::kCopNoMoreData) return cop::kCopNoMoreData;
    return check(op, result);
}

void CopBinding::reportSuccess(CopOp op, const CopBoardArgs& b) const {
    // The log callback is optional; without one, success is silent. Failures are not logged here,
    // they travel as exceptions.
    if (!b.log) return;
    char text[64];
    std::snprintf(text, sizeof text, "%s %d success", slotOf(op).name, static_cast<int>(generation_.digit));
    b.log(text, kCopLevelInfo);
}

std::int32_t CopBinding::InitBoard(const CopBoardArgs& b) {
    // The handle is an output here, while need returns a const reference; the cast gives back the
    // write access that the caller's pointer had from the start.
    std::uint16_t* handle = const_cast<std::uint16_t*>(&need(b.handle));
    std::uint16_t result;
    // Generation 4 takes three arguments, with initArg; 5 and 6 take four, with initArgEx and the
    // flags. boardSelect goes to both, but its meaning differs as CopBoardArgs describes.
    if (generation_.digit == 4) {
        result = entry<cop::COP_InitBoard4_t>(CopOp::InitBoard)(handle, b.boardSelect, b.initArg);
    } else {
        result = entry<cop::COP_InitBoard56_t>(CopOp::InitBoard)(handle, b.boardSelect, b.initArgEx, b.initFlags);
    }
    // check throws on failure, so the success text is sent only for a board that was really
    // initialised.
    check(CopOp::InitBoard, result);
    reportSuccess(CopOp::InitBoard, b);
    return 0;
}

std::int32_t CopBinding::InitInterface(const CopBoardArgs& b, const CopInterfaceArgs& i) {
    // board(b) reads the handle that InitBoard stored, so this call has to follow it with the same
    // record.
    check(CopOp::InitInterface, entry<cop::COP_InitInterface_t>(CopOp::InitInterface)(
                                    board(b), i.bitTiming, i.masterNodeId, i.options, i.heartbeatTime, i.flags));
    reportSuccess(CopOp::InitInterface, b);
    return 0;
}

std::int32_t CopBinding::DefineCallbacks(const CopBoardArgs& b, const CopCallbacks& c) {
    // The handlers are passed as given, so one left at its default reaches the library as null.
    return check(CopOp::DefineCallbacks, entry<cop::COP_DefineCallbacks_t>(CopOp::DefineCallbacks)(
                                             board(b), c.pdoReceived, c.emergency, c.nodeEvent, c.syncCheck));
}

std::int32_t CopBinding::SetSDOTimeOut(const CopBoardArgs& b, std::uint16_t time) {
    // Both timeout setters share one signature; only the CopOp decides which function is called
    // and named in a failure.
    return check(CopOp::SetSDOTimeOut, entry<cop::COP_SetTimeOut_t>(CopOp::SetSDOTimeOut)(board(b), time));
}

std::int32_t CopBinding::SetCommTimeOut(const CopBoardArgs& b, std::uint16_t time) {
    return check(CopOp::SetCommTimeOut, entry<cop::COP_SetTimeOut_t>(CopOp::SetCommTimeOut)(board(b), time));
}

std::int32_t CopBinding::AddNode(const CopBoardArgs& b, const CopNodeArgs& n) {
    // The node number goes by value here, whereas the queue reads below pass the pointer so that
    // the library can fill it in.
    return check(CopOp::AddNode, entry<cop::COP_AddNode_t>(CopOp::AddNode)(board(b), node(n), n.monitorKind,
                                                                            n.monitorTime, n.lifeFactor));
}

std::int32_t CopBinding::CreatePDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) {
    // Handle, node and PDO number must all be set; a null pointer for one of them is refused
    // before the library is called.
    return check(CopOp::CreatePDO, entry<cop::COP_CreatePDO_t>(CopOp::CreatePDO)(
                                       board(b), node(n), pdo(p), p.direction, p.transmission, p.length, p.cobId));
}

std::int32_t CopBinding::ResetComm(const CopBoardArgs& b, const CopNodeArgs& n) {
    // Calls that take just a board and a node share COP_NodeOp_t, so the CopOp must match the
    // method's name: a mix-up would still compile.
    return check(CopOp::ResetComm, entry<cop::COP_NodeOp_t>(CopOp::ResetComm)(board(b), node(n)));
}

std::int32_t CopBinding::SearchNode(const CopBoardArgs& b, const CopNodeArgs& n) {
    return check(CopOp::SearchNode, entry<cop::COP_NodeOp_t>(CopOp::SearchNode)(board(b), node(n)));
}

std::int32_t CopBinding::WriteSDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopSdoArgs& s) {
    // The data pointer is passed on unchecked; the caller must make sure that it covers s.length
    // bytes.
    return check(CopOp::WriteSDO, entry<cop::COP_WriteSDO_t>(CopOp::WriteSDO)(board(b), node(n), s.first,
                                                                               s.second, s.index, s.subIndex,
                                                                               s.length, s.data, s.extra));
}

std::int32_t CopBinding::StartNode(const CopBoardArgs& b, const CopNodeArgs& n) {
    return check(CopOp::StartNode, entry<cop::COP_NodeOp_t>(CopOp::StartNode)(board(b), node(n)));
}

std::int32_t CopBinding::StopNode(const CopBoardArgs& b, const CopNodeArgs& n) {
    return check(CopOp::StopNode, entry<cop::COP_NodeOp_t>(CopOp::StopNode)(board(b), node(n)));
}

std::int32_t CopBinding::ResetNode(const CopBoardArgs& b, const CopNodeArgs& n) {
    return check(CopOp::ResetNode, entry<cop::COP_NodeOp_t>(CopOp::ResetNode)(board(b), node(n)));
}

std::int32_t CopBinding::ReleaseBoard(const CopBoardArgs& b) {
    // Without check, a failing release does not throw, and its code stays unsigned: 65533 comes
    // back as 65533, not -3. A null handle or a missing entry point still throws.
    return entry<cop::COP_ReleaseBoard_t>(CopOp::ReleaseBoard)(board(b));
}

std::int32_t CopBinding::ReadPDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) {
    std::uint16_t result;
    if (generation_.digit == 6) {
        // Node and PDO number are outputs, so the pointers themselves are passed and need does not
        // test them. Only generation 6 takes readExtra; calling it with the shorter signature
        // would leave its last argument undefined.
        result = entry<cop::COP_ReadPDO6_t>(CopOp::ReadPDO)(board(b), n.node, p.number, p.readInfo, p.readData,
                                                            p.readExtra);
    } else {
        result = entry<cop::COP_ReadPDO45_t>(CopOp::ReadPDO)(board(b), n.node, p.number, p.readInfo, p.readData);
    }
    return drained(CopOp::ReadPDO, result);
}

std::int32_t CopBinding::GetEmergencyObj(const CopBoardArgs& b, const CopNodeArgs& n, const CopEmcyArgs& e) {
    // The node and the emergency fields are filled through the caller's pointers, so their
    // contents count only when the result is 0.
    return drained(CopOp::GetEmergencyObj, entry<cop::COP_GetEmergencyObj_t>(CopOp::GetEmergencyObj)(
                                               board(b), n.node, e.code, e.errorRegister, e.data));
}

std::int32_t CopBinding::CheckSync(const CopBoardArgs& b, const CopPdoArgs& p) {
    std::uint16_t result;
    if (generation_.digit == 6) {
        // Generation 6 adds a pointer argument, taken from the same readExtra field that ReadPDO
        // uses.
        result = entry<cop::COP_CheckSync6_t>(CopOp::CheckSync)(board(b), p.readExtra);
    } else {
        result = entry<cop::COP_CheckSync45_t>(CopOp::CheckSync)(board(b));
    }
    return drained(CopOp::CheckSync, result);
}

std::int32_t CopBinding::GetEvent(const CopBoardArgs& b, const CopEventArgs& e) {
    // All four event fields are pointers to the caller's variables, and none of them is tested
    // here.
    return drained(CopOp::GetEvent,
                   entry<cop::COP_GetEvent_t>(CopOp::GetEvent)(board(b), e.kind, e.value, e.node, e.extra));
}

std::int32_t CopBinding::EnterPreOperational(const CopBoardArgs& b, const CopNodeArgs& n) {
    return check(CopOp::EnterPreOperational,
                 entry<cop::COP_NodeOp_t>(CopOp::EnterPreOperational)(board(b), node(n)));
}

std::int32_t CopBinding::WritePDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) {
    // CopPdoArgs asks for 8 bytes behind data, and p.length is not passed on, so a shorter buffer
    // is not enough even for a short PDO.
    return check(CopOp::WritePDO, entry<cop::COP_WritePDO_t>(CopOp::WritePDO)(board(b), node(n), pdo(p), p.data));
}

std::int32_t CopBinding::RequestPDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) {
    return check(CopOp::RequestPDO, entry<cop::COP_RequestPDO_t>(CopOp::RequestPDO)(board(b), node(n), pdo(p)));
}

std::int32_t CopBinding::ReadSDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopSdoArgs& s) {
    // readLength works both ways: the caller must put the buffer size there before each call,
    // since the previous call left the number of bytes read in it.
    return check(CopOp::ReadSDO, entry<cop::COP_ReadSDO_t>(CopOp::ReadSDO)(board(b), node(n), s.first, s.second,
                                                                            s.index, s.subIndex, s.readLength,
                                                                            s.readBuffer, s.extra));
}

std::int32_t CopBinding::DeleteNode(const CopBoardArgs& b, const CopNodeArgs& n) {
    return check(CopOp::DeleteNode, entry<cop::COP_NodeOp_t>(CopOp::DeleteNode)(board(b), node(n)));
}

std::int32_t CopBinding::GetStatus(const CopBoardArgs& b, const CopStatusArgs& s) {
    // s.reserved is not passed on. Generation 4 does not bind this operation, so there entry
    // throws instead of calling.
    return check(CopOp::GetStatus, entry<cop::COP_GetStatus_t>(CopOp::GetStatus)(board(b), s.status, s.extra));
}

std::int32_t CopBinding::GetNodeState(const CopBoardArgs& b, const CopNodeArgs& n) {
    // The node is given by value and its state comes back through n.state.
    return check(CopOp::GetNodeState,
                 entry<cop::COP_GetNodeState_t>(CopOp::GetNodeState)(board(b), node(n), n.state));
}

}  // namespace qv::coplib
