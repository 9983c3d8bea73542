/*
 * Implements the plain entry points as thin wrappers around one process-wide CopApp. A call runs
 * inside barrier, fetches the ICop of the loaded generation through impl, turns its pointers into
 * references through arg and forwards; exceptions raised on the way become a logged text and a
 * result code. qvCoplibInit has to succeed before the operations work, and qvCoplibRelease makes a
 * new init possible. The instance and the settings are shared without a lock, so callers must keep
 * init and release apart from other calls.
 */
#include "automation/coplib/coplib.h"

#include <exception>
#include <memory>

#include "automation/coplib/cop_app.h"
#include "automation/coplib/cop_lib_exception.h"
#include "automation/coplib/coplib_state.h"

namespace qv::coplib {

namespace {

constexpr const char* kVersion = "1.0.10";
// Indexed by the level number, so the order is part of the interface: 0 is "Info", 3 is "Debug".
constexpr const char* kLevelNames[] = {"Info", "Error", "Warning", "Debug"};
constexpr const char* kUnknownLevel = "Unknown";

// Not reset by qvCoplibRelease itself, so the log callback has to stay callable after a release
// too.
CopLibParams g_settings;
// Freed at process exit without its cleanup: the vendor library stays loaded to the end.
std::unique_ptr<CopApp> g_instance;

// The text belongs to the exception being handled; a callback that wants to keep it has to copy
// it.
void logFailure(const char* text) {
    if (g_settings.log) g_settings.log(text, kCopLevelError);
}

// Runs a body and maps its exceptions to result codes. CopLibException is caught before its base
// std::exception, otherwise its own code would be lost and -1 returned instead. The log callback
// must not throw: it runs inside a handler of a noexcept function, so an exception from it would
// end the process.
template <class Body>
std::int32_t barrier(Body&& body) noexcept {
    try {
        return body();
    } catch (const CopLibException& e) {
        logFailure(e.what());
        return e.code();
    } catch (const std::exception& e) {
        logFailure(e.what());
        return -1;
    } catch (...) {
        return -1;
    }
}

// Evaluated before the arguments of the forwarded call, so a call that is both too early and given
// a null pointer reports the missing initialization.
ICop& impl() {
    if (!g_instance) throw CopLibException("bad api call (coplib library not initialized)", -1);
    return g_instance->implementation();
}

template <class T>
const T& arg(const T* p) {
    if (!p) throw CopLibException("bad api call (null argument)", -1);
    return *p;
}

}  // namespace

CopLibParams& settings() { return g_settings; }

}  // namespace qv::coplib

using qv::coplib::arg;
using qv::coplib::barrier;
using qv::coplib::CopApp;
using qv::coplib::CopLibException;
using qv::coplib::g_instance;
using qv::coplib::g_settings;
using qv::coplib::impl;

// Refuses a second init before touching the settings, so the running instance keeps its own. The
// settings are stored before the version check and before CopApp is built, so a failure in either
// is already reported to the new log callback.
std::int32_t qvCoplibInit(const CopLibParams* params, const char** libraryName) {
    return barrier([&] {
        if (g_instance) throw CopLibException("bad api call (called qvCoplibInit function more than once)", -1);
        if (params) {
            g_settings = *params;
        } else {
            // Null params lead to the refusal just below; the log callback of an earlier call
            // stays in place to report it.
            g_settings.majorVersion = 0;
        }
        if (g_settings.majorVersion == 0) throw CopLibException("bad api call (coplib major version not given)", -1);
        // Stored in g_instance only once fully built: if the constructor throws, the global stays
        // empty and init can be tried again.
        auto app = std::make_unique<CopApp>(libraryName);
        g_instance = std::move(app);
        return 0;
    });
}

// Releasing without an instance is not an error and returns 0, so a repeated release does no harm.
std::int32_t qvCoplibRelease() {
    return barrier([] {
        if (!g_instance) return 0;
        // Emptied before cleanup runs, so the instance is gone even if cleanup throws, and
        // operations called meanwhile are refused as not initialized.
        std::unique_ptr<CopApp> app = std::move(g_instance);
        app->cleanup();
        return 0;
    });
}

const char* qvCoplibVersion() { return qv::coplib::kVersion; }

const char* qvCoplibLevelName(std::int32_t level) {
    using namespace qv::coplib;
    // Both bounds are checked before indexing: -1 and 4 give "Unknown".
    if (level < 0 || level >= static_cast<std::int32_t>(std::size(kLevelNames))) return kUnknownLevel;
    return kLevelNames[level];
}

std::int32_t qvCoplibInitBoard(const CopBoardArgs* b) {
    return barrier([&] { return impl().InitBoard(arg(b)); });
}

std::int32_t qvCoplibInitInterface(const CopBoardArgs* b, const CopInterfaceArgs* i) {
    return barrier([&] { return impl().InitInterface(arg(b), arg(i)); });
}

std::int32_t qvCoplibDefineCallbacks(const CopBoardArgs* b, const CopCallbacks* c) {
    return barrier([&] { return impl().DefineCallbacks(arg(b), arg(c)); });
}

// The time comes by pointer, so a null one is refused like other arguments; the value itself is
// passed on.
std::int32_t qvCoplibSetSDOTimeOut(const CopBoardArgs* b, const std::uint16_t* time) {
    return barrier([&] { return impl().SetSDOTimeOut(arg(b), arg(time)); });
}

std::int32_t qvCoplibSetCommTimeOut(const CopBoardArgs* b, const std::uint16_t* time) {
    return barrier([&] { return impl().SetCommTimeOut(arg(b), arg(time)); });
}

std::int32_t qvCoplibAddNode(const CopBoardArgs* b, const CopNodeArgs* n) {
    return barrier([&] { return impl().AddNode(arg(b), arg(n)); });
}

std::int32_t qvCoplibCreatePDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopPdoArgs* p) {
    return barrier([&] { return impl().CreatePDO(arg(b), arg(n), arg(p)); });
}

std::int32_t qvCoplibResetComm(const CopBoardArgs* b, const CopNodeArgs* n) {
    return barrier([&] { return impl().ResetComm(arg(b), arg(n)); });
}

std::int32_t qvCoplibSearchNode(const CopBoardArgs* b, const CopNodeArgs* n) {
    return barrier([&] { return impl().SearchNode(arg(b), arg(n)); });
}

std::int32_t qvCoplibWriteSDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopSdoArgs* s) {
    return barrier([&] { return impl().WriteSDO(arg(b), arg(n), arg(s)); });
}

std::int32_t qvCoplibStartNode(const CopBoardArgs* b, const CopNodeArgs* n) {
    return barrier([&] { return impl().StartNode(arg(b), arg(n)); });
}

std::int32_t qvCoplibStopNode(const CopBoardArgs* b, const CopNodeArgs* n) {
    return barrier([&] { return impl().StopNode(arg(b), arg(n)); });
}

// The vendor's result of releasing the board is not looked at.
std::int32_t qvCoplibReleaseBoard(const CopBoardArgs* b) {
    // Only a returned value is dropped. An exception still goes through barrier, so a call before
    // init returns -1 and is logged.
    return barrier([&] {
        impl().ReleaseBoard(arg(b));
        return 0;
    });
}

std::int32_t qvCoplibResetNode(const CopBoardArgs* b, const CopNodeArgs* n) {
    return barrier([&] { return impl().ResetNode(arg(b), arg(n)); });
}

std::int32_t qvCoplibReadPDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopPdoArgs* p) {
    return barrier([&] { return impl().ReadPDO(arg(b), arg(n), arg(p)); });
}

std::int32_t qvCoplibGetEmergencyObj(const CopBoardArgs* b, const CopNodeArgs* n, const CopEmcyArgs* e) {
    return barrier([&] { return impl().GetEmergencyObj(arg(b), arg(n), arg(e)); });
}

std::int32_t qvCoplibCheckSync(const CopBoardArgs* b, const CopPdoArgs* p) {
    return barrier([&] { return impl().CheckSync(arg(b), arg(p)); });
}

std::int32_t qvCoplibGetEvent(const CopBoardArgs* b, const CopEventArgs* e) {
    return barrier([&] { return impl().GetEvent(arg(b), arg(e)); });
}

std::int32_t qvCoplibEnterPreOperational(const CopBoardArgs* b, const CopNodeArgs* n) {
    return barrier([&] { return impl().EnterPreOperational(arg(b), arg(n)); });
}

std::int32_t qvCoplibWritePDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopPdoArgs* p) {
    return barrier([&] { return impl().WritePDO(arg(b), arg(n), arg(p)); });
}

std::int32_t qvCoplibRequestPDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopPdoArgs* p) {
    return barrier([&] { return impl().RequestPDO(arg(b), arg(n), arg(p)); });
}

std::int32_t qvCoplibReadSDO(const CopBoardArgs* b, const CopNodeArgs* n, const CopSdoArgs* s) {
    return barrier([&] { return impl().ReadSDO(arg(b), arg(n), arg(s)); });
}

std::int32_t qvCoplibDeleteNode(const CopBoardArgs* b, const CopNodeArgs* n) {
    return barrier([&] { return impl().DeleteNode(arg(b), arg(n)); });
}

std::int32_t qvCoplibGetStatus(const CopBoardArgs* b, const CopStatusArgs* s) {
    return barrier([&] { return impl().GetStatus(arg(b), arg(s)); });
}

std::int32_t qvCoplibGetNodeState(const CopBoardArgs* b, const CopNodeArgs* n) {
    return barrier([&] { return impl().GetNodeState(arg(b), arg(n)); });
}
