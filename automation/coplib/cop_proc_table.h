#pragma once
#include "corelib/system/iplatform.h"

namespace qv::coplib {

// The loaded vendor library and its entry points, in the order of the ICop operations.
// Each binding casts a pointer to its generation's signature when it calls it.
struct CopProcTable {
    qv::system::module_handle_t library = nullptr;
    void* InitBoard = nullptr;
    void* InitInterface = nullptr;
    void* DefineCallbacks = nullptr;
    void* SetSDOTimeOut = nullptr;
    void* SetCommTimeOut = nullptr;
    void* AddNode = nullptr;
    void* CreatePDO = nullptr;
    void* ResetComm = nullptr;
    void* SearchNode = nullptr;
    void* WriteSDO = nullptr;
    void* StartNode = nullptr;
    void* StopNode = nullptr;
    void* ResetNode = nullptr;
    void* ReleaseBoard = nullptr;
    void* ReadPDO = nullptr;
    void* GetEmergencyObj = nullptr;
    void* CheckSync = nullptr;
    void* GetEvent = nullptr;
    void* EnterPreOperational = nullptr;
    void* WritePDO = nullptr;
    void* RequestPDO = nullptr;
    void* ReadSDO = nullptr;
    void* DeleteNode = nullptr;
    void* GetStatus = nullptr;  // never filled in generation 4
    void* GetNodeState = nullptr;
};

}  // namespace qv::coplib
