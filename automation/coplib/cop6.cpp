/*
 * Describes generation 6 to CopBinding, which does all the work: its digit and the entry points to
 * look up, in order.
 */
#include "automation/coplib/cop6.h"

namespace qv::coplib {

namespace {
// Each operation listed must be exported by the library, or the load fails; GetStatus is included
// here.
constexpr CopOp kBindOrder[] = {
    CopOp::InitBoard, CopOp::InitInterface, CopOp::DefineCallbacks, CopOp::SetSDOTimeOut, CopOp::SetCommTimeOut,
    CopOp::AddNode, CopOp::CreatePDO, CopOp::ResetComm, CopOp::SearchNode, CopOp::WriteSDO, CopOp::StartNode,
    CopOp::ResetNode, CopOp::StopNode, CopOp::ReleaseBoard, CopOp::ReadPDO, CopOp::GetEmergencyObj,
    CopOp::CheckSync, CopOp::GetEvent, CopOp::EnterPreOperational, CopOp::WritePDO, CopOp::RequestPDO,
    CopOp::ReadSDO, CopOp::DeleteNode, CopOp::GetStatus, CopOp::GetNodeState,
};
constexpr CopGeneration kGeneration{6, kBindOrder, static_cast<int>(std::size(kBindOrder))};
}  // namespace

Cop6::Cop6() : CopBinding(kGeneration) {}

}  // namespace qv::coplib
