/*
 * Exposes the filter control as C functions around one global WriteFilterApp. Calls that use it
 * run their body in guarded, which turns exceptions into result codes and passes the text of
 * standard ones to the callback. A successful init must come before enable, disable, get_state and
 * commit_file; exit drops the instance, after which init may be called again.
 */
#include "writefilterlib/writefilterlib.h"

#include <memory>

#include "writefilterlib/write_filter_app.h"

namespace qv::writefilter {

namespace {
constexpr const char* kVersion = "1.8.2";

WriteFilterParams g_params{};
// Deleted at process exit when the caller never closed the library.
std::unique_ptr<WriteFilterApp> g_app;

WriteFilterApp& app() {
    if (!g_app) throw WriteFilterException("bad api call (library not initialized)");
    return *g_app;
}

// Every entry point turns what it throws into a code; the text goes to the caller's callback.
template <class Body>
std::int32_t guarded(Body&& body) {
    try {
        body();
        return 0;
    } catch (const WriteFilterException& e) {
        report(e.what(), true);
        return e.code();
    } catch (const std::exception& e) {
        report(e.what(), true);
        return kGeneralFailure;
    } catch (...) {
        return kGeneralFailure;
    }
}
}  // namespace

void report(const std::string& text, bool isError) {
    if (g_params.callback) g_params.callback(text.c_str(), isError ? 1 : 0);
}

}  // namespace qv::writefilter

using namespace qv::writefilter;

extern "C" {

const char* writefilterlib_version() { return kVersion; }

std::int32_t writefilterlib_init(const WriteFilterParams* params) {
    return guarded([&] {
        if (g_app) throw WriteFilterException("bad api call (called init function more than once)");
        // Stored before createFilter so that its messages already reach the callback; the copy
        // stays after exit, so later errors still go there.
        g_params = params ? *params : WriteFilterParams{};
        auto created = std::make_unique<WriteFilterApp>();
        created->createFilter(g_params);
        // Published only after success: a failed init leaves g_app empty and can be tried again.
        g_app = std::move(created);
    });
}

std::int32_t writefilterlib_exit() {
    return guarded([&] {
        // Closing a library that is not open counts as success.
        if (!g_app) return;
        // g_app is empty before cleanup runs, so a failing cleanup still allows a new init.
        std::unique_ptr<WriteFilterApp> closing = std::move(g_app);
        closing->cleanup();
    });
}

std::int32_t writefilterlib_enable() {
    return guarded([&] { app().enable(); });
}

std::int32_t writefilterlib_disable() {
    return guarded([&] { app().disable(); });
}

std::int32_t writefilterlib_get_state(std::uint8_t* current, std::uint8_t* next) {
    return guarded([&] {
        WriteFilterApp& holder = app();
        if (!current || !next) throw WriteFilterException("invalid state output");
        // Locals keep the caller's outputs untouched when queryState throws.
        bool cur = false, nxt = false;
        holder.queryState(cur, nxt);
        *current = cur ? 1 : 0;
        *next = nxt ? 1 : 0;
    });
}

std::int32_t writefilterlib_commit_file(const char* utf8Path) {
    return guarded([&] {
        // An empty name would commit the working folder instead of a file.
        if (!utf8Path || !*utf8Path) throw WriteFilterException("invalid filename");
        app().commitFile(utf8Path);
    });
}
}
