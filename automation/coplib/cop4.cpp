/*
 * Describes generation 4 to CopBinding, which does all the work: its digit and the entry points to
 * look up, in order.
 */
#include "automation/coplib/cop4.h"

namespace qv::coplib {

namespace {
// GetStatus is absent, so load does not ask for it and a GetStatus call is refused.
constexpr CopOp kBindOrder[] = {
    CopOp::InitBoard, CopOp::InitInterface, CopOp::DefineCallbacks, CopOp::SetSDOTimeOut, CopOp::SetCommTimeOut,
    CopOp::AddNode, CopOp::CreatePDO, CopOp::ResetComm, CopOp::SearchNode, CopOp::WriteSDO, CopOp::StartNode,
    CopOp::StopNode, CopOp::ResetNode, CopOp::ReleaseBoard, CopOp::ReadPDO, CopOp::GetEmergencyObj,
    CopOp::CheckSync, CopOp::GetEvent, CopOp::EnterPreOperational, CopOp::WritePDO, CopOp::RequestPDO,
    CopOp::ReadSDO, CopOp::DeleteNode, CopOp::GetNodeState,
};
constexpr CopGeneration kGeneration{4, kBindOrder, static_cast<int>(std::size(kBindOrder))};
}  // namespace

Cop4::Cop4() : CopBinding(kGeneration) {}

}  // namespace qv::coplib
