#pragma once
// The program's front end to the CANopen master library: plain entry points that never let an
// exception escape. Each returns 0, -1 (a refused call or a missing entry point), -2 (the library
// file cannot be loaded) or the vendor's 16-bit result sign-extended; failures reach the log
// callback of the settings at level 1. The drain operations (read PDO, emergency, sync, event)
// return 9 when nothing more is queued, without logging it.
#include <cstdint>

#include "automation/coplib/cop_args.h"

std::int32_t qvCoplibInit(const CopLibParams* params, const char** libraryName);
std::int32_t qvCoplibRelease();
const char* qvCoplibVersion();
const char* qvCoplibLevelName(std::int32_t level);

std::int32_t qvCoplibInitBoard(const CopBoardArgs* b);
std::int32_t qvCoplibInitInterface(const CopBoardArgs* b, const CopInterfaceArgs* i);
std::int32_t qvCoplibDefineCallbacks(const CopBoardArgs* b, const CopCallbacks* c);
std::int32_t qvCoplibSetSDOTimeOut(const CopBoardArgs* b, const std::uint16_t* time);
std::int32_t qvCoplibSetCommTimeOut(const CopBoardArgs* b, const std::uint16_t* time);
std::int32_t qvCoplibAddNode(const CopBoardArgs* b, const CopNodeArgs* n);
std::int32_t qvCoplibCreatePDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopPdoArgs* p);
std::int32_t qvCoplibResetComm(const CopBoardArgs* b, const CopNodeArgs* n);
std::int32_t qvCoplibSearchNode(const CopBoardArgs* b, const CopNodeArgs* n);
std::int32_t qvCoplibWriteSDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopSdoArgs* s);
std::int32_t qvCoplibStartNode(const CopBoardArgs* b, const CopNodeArgs* n);
std::int32_t qvCoplibStopNode(const CopBoardArgs* b, const CopNodeArgs* n);
std::int32_t qvCoplibReleaseBoard(const CopBoardArgs* b);
std::int32_t qvCoplibResetNode(const CopBoardArgs* b, const CopNodeArgs* n);
std::int32_t qvCoplibReadPDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopPdoArgs* p);
std::int32_t qvCoplibGetEmergencyObj(const CopBoardArgs* b, const CopNodeArgs* n, const CopEmcyArgs* e);
std::int32_t qvCoplibCheckSync(const CopBoardArgs* b, const CopPdoArgs* p);
std::int32_t qvCoplibGetEvent(const CopBoardArgs* b, const CopEventArgs* e);
std::int32_t qvCoplibEnterPreOperational(const CopBoardArgs* b, const CopNodeArgs* n);
std::int32_t qvCoplibWritePDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopPdoArgs* p);
std::int32_t qvCoplibRequestPDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopPdoArgs* p);
std::int32_t qvCoplibReadSDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopSdoArgs* s);
std::int32_t qvCoplibDeleteNode(const CopBoardArgs* b, const CopNodeArgs* n);
std::int32_t qvCoplibGetStatus(const CopBoardArgs* b, const CopStatusArgs* s);
std::int32_t qvCoplibGetNodeState(const CopBoardArgs* b, const CopNodeArgs* n);
