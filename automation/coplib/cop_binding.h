/*
 * Declares the binding that vendor library generations share: CopOp numbers the entry points,
 * CopGeneration describes a generation as data, and CopBinding implements ICop on top of that
 * description. The loaded pointers live in a CopProcTable the binding owns, and entry hands one
 * out as the function type a call needs. Vendor results are 16-bit words that check and drained
 * turn into the 32-bit value an operation returns. load has to come before the operations, since a
 * fresh table holds only null pointers.
 */
#pragma once
#include <cstdint>
#include <memory>

#include "automation/coplib/cop_proc_table.h"
#include "automation/coplib/icop.h"

namespace qv::coplib {

// The vendor entry points, in the order of the ICop operations.
enum class CopOp : std::uint8_t {
    // Numbered from 0 (InitBoard) to 24 (GetNodeState) in the same order as the pointers of
    // CopProcTable; a new operation belongs at the same place in both.
    InitBoard, InitInterface, DefineCallbacks, SetSDOTimeOut, SetCommTimeOut, AddNode, CreatePDO,
    ResetComm, SearchNode, WriteSDO, StartNode, StopNode, ResetNode, ReleaseBoard, ReadPDO,
    GetEmergencyObj, CheckSync, GetEvent, EnterPreOperational, WritePDO, RequestPDO, ReadSDO,
    DeleteNode, GetStatus, GetNodeState,
};
// Kept by hand: one above the last enumerator, 24 + 1 = 25.
constexpr int kCopOpCount = 25;

// What one generation differs in besides its class: its digit, file and the order it binds names in.
struct CopGeneration {
    std::int32_t digit;
    // Not owned and without a length of its own: bindCount has to match the array, and may be
    // below kCopOpCount for a generation that lacks an entry point.
    const CopOp* bindOrder;
    int bindCount;
};

// The work Cop4, Cop5 and Cop6 share; they differ in the generation they are built with.
class CopBinding : public ICop {
public:
    explicit CopBinding(const CopGeneration& generation);
    ~CopBinding() override;  // frees the table, never the vendor library

    void load(const char** libraryName) override;
    void unload() override;

    std::int32_t InitBoard(const CopBoardArgs& b) override;
    std::int32_t InitInterface(const CopBoardArgs& b, const CopInterfaceArgs& i) override;
    std::int32_t DefineCallbacks(const CopBoardArgs& b, const CopCallbacks& c) override;
    std::int32_t SetSDOTimeOut(const CopBoardArgs& b, std::uint16_t time) override;
    std::int32_t SetCommTimeOut(const CopBoardArgs& b, std::uint16_t time) override;
    std::int32_t AddNode(const CopBoardArgs& b, const CopNodeArgs& n) override;
    std::int32_t CreatePDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) override;
    std::int32_t ResetComm(const CopBoardArgs& b, const CopNodeArgs& n) override;
    std::int32_t SearchNode(const CopBoardArgs& b, const CopNodeArgs& n) override;
    std::int32_t WriteSDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopSdoArgs& s) override;
    std::int32_t StartNode(const CopBoardArgs& b, const CopNodeArgs& n) override;
    std::int32_t StopNode(const CopBoardArgs& b, const CopNodeArgs& n) override;
    std::int32_t ResetNode(const CopBoardArgs& b, const CopNodeArgs& n) override;
    std::int32_t ReleaseBoard(const CopBoardArgs& b) override;
    std::int32_t ReadPDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) override;
    std::int32_t GetEmergencyObj(const CopBoardArgs& b, const CopNodeArgs& n, const CopEmcyArgs& e) override;
    std::int32_t CheckSync(const CopBoardArgs& b, const CopPdoArgs& p) override;
    std::int32_t GetEvent(const CopBoardArgs& b, const CopEventArgs& e) override;
    std::int32_t EnterPreOperational(const CopBoardArgs& b, const CopNodeArgs& n) override;
    std::int32_t WritePDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) override;
    std::int32_t RequestPDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopPdoArgs& p) override;
    std::int32_t ReadSDO(const CopBoardArgs& b, const CopNodeArgs& n, const CopSdoArgs& s) override;
    std::int32_t DeleteNode(const CopBoardArgs& b, const CopNodeArgs& n) override;
    std::int32_t GetStatus(const CopBoardArgs& b, const CopStatusArgs& s) override;
    std::int32_t GetNodeState(const CopBoardArgs& b, const CopNodeArgs& n) override;

    const CopProcTable& table() const { return *table_; }

private:
    template <class F>
    F entry(CopOp op) const;
    // The result arrives unsigned, so sign extension has to pass through a signed 16-bit type:
    // 0xFFFF becomes -1, not 65535.
    std::int32_t check(CopOp op, std::uint16_t result) const;
    std::int32_t drained(CopOp op, std::uint16_t result) const;
    void reportSuccess(CopOp op, const CopBoardArgs& b) const;

    // A reference, not a copy: the CopGeneration given to the constructor has to outlive the
    // binding, so a temporary will not do.
    const CopGeneration& generation_;
    std::unique_ptr<CopProcTable> table_;
};

// The name of an entry point ("COP_AddNode").
const char* copEntryName(CopOp op);

}  // namespace qv::coplib
