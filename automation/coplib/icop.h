/*
 * The interface through which the front end reaches a vendor library without knowing its
 * generation. coplib.cpp gets an ICop from CopApp and passes arguments it has already checked for
 * null, which is why the operations take references. CopBinding implements it on a table of loaded
 * pointers. load comes first, because it binds the entry points the operations call.
 */
#pragma once
#include <cstdint>

#include "automation/coplib/cop_args.h"

namespace qv::coplib {

// One generation of the vendor's CANopen master library: loads it, binds its entry points and turns
// each operation into the vendor call. Operations raise CopLibException on a nonzero vendor result
// and return the vendor result; the drain operations return 9 when nothing more is queued.
class ICop {
public:
    // Virtual so that deleting through an ICop pointer runs the derived destructor, which in
    // CopBinding frees the table.
    virtual ~ICop() = default;
    virtual void load(const char** libraryName) = 0;
    virtual void unload() = 0;

    // From here on the order is mirrored by CopOp and CopProcTable; a new operation needs a place
    // in both, and a wrapper in coplib.cpp.
    virtual std::int32_t InitBoard(const CopBoardArgs& b) = 0;
    virtual std::int32_t InitInterface(const CopBoardArgs& b, const CopInterfaceArgs& i) = 0;
    virtual std::int32_t DefineCallbacks(const CopBoardArgs& b, const CopCallbacks& c) = 0;
    virtual std::int32_t SetSDOTimeOut(const CopBoardArgs& b, std::uint16_t time) = 0;
    virtual std::int32_t SetCommTimeOut(const CopBoardArgs& b, std::uint16_t time) = 0;
    virtual std::int32_t AddNode(const CopBoardArgs& b, const CopNodeArgs& n) = 0;
    virtual std::int32_t CreatePDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) = 0;
    virtual std::int32_t ResetComm(const CopBoardArgs& b, const CopNodeArgs& n) = 0;
    virtual std::int32_t SearchNode(const CopBoardArgs& b, const CopNodeArgs& n) = 0;
    virtual std::int32_t WriteSDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopSdoArgs& s) = 0;
    virtual std::int32_t StartNode(const CopBoardArgs& b, const CopNodeArgs& n) = 0;
    virtual std::int32_t StopNode(const CopBoardArgs& b, const CopNodeArgs& n) = 0;
    virtual std::int32_t ResetNode(const CopBoardArgs& b, const CopNodeArgs& n) = 0;
    virtual std::int32_t ReleaseBoard(const CopBoardArgs& b) = 0;
    // A result of 9 has to be returned, not raised: barrier logs the exceptions it catches, so
    // polling an empty queue would otherwise fill the log.
    virtual std::int32_t ReadPDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) = 0;
    virtual std::int32_t GetEmergencyObj(const CopBoardArgs& b, const CopNodeArgs& n, const CopEmcyArgs& e) = 0;
    virtual std::int32_t CheckSync(const CopBoardArgs& b, const CopPdoArgs& p) = 0;
    virtual std::int32_t GetEvent(const CopBoardArgs& b, const CopEventArgs& e) = 0;
    virtual std::int32_t EnterPreOperational(const CopBoardArgs& b, const CopNodeArgs& n) = 0;
    virtual std::int32_t WritePDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) = 0;
    virtual std::int32_t RequestPDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) = 0;
    virtual std::int32_t ReadSDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopSdoArgs& s) = 0;
    virtual std::int32_t DeleteNode(const CopBoardArgs& b, const CopNodeArgs& n) = 0;
    // Generation 4 leaves this pointer of CopProcTable null, so an implementation has to check it
    // before the call.
    virtual std::int32_t GetStatus(const CopBoardArgs& b, const CopStatusArgs& s) = 0;
    virtual std::int32_t GetNodeState(const CopBoardArgs& b, const CopNodeArgs& n) = 0;
};

}  // namespace qv::coplib
