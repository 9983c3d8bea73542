/*
 * Collects the program counters of the calling thread, turns them into symbols, source lines and
 * readable names, and hands the frames to the virtual OnFrame one at a time. WalkStack gathers the
 * addresses first, picks the starting frame, then calls describe before each report. The build
 * uses either libbacktrace or the C library's backtrace with dladdr. The demangling buffer and the
 * libbacktrace state are shared by the whole process, so what one walker has loaded serves later
 * ones.
 */
#include "frameworklib/core/crash/stack_walker.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#if QV_HAVE_LIBBACKTRACE
#include <backtrace.h>
#else
#include <execinfo.h>
#endif

namespace {

void copyField(char* field, std::size_t width, const char* text) {
    if (!text) text = "";
    // One byte is kept for the terminator: a field of 1024 bytes takes at most 1023 characters,
    // and longer text is cut.
    std::size_t n = strnlen(text, width - 1);
    std::memcpy(field, text, n);
    field[n] = 0;
}

// Demangling may need more room than this; __cxa_demangle then grows the buffer itself.
std::size_t g_demangleSize = 0;
// Must come from malloc, because __cxa_demangle may reallocate it; undecorate keeps the pointer it
// returns for the next name.
char* g_demangleBuffer = nullptr;

void undecorate(StackFrame& frame) {
    if (frame.name[0] == 0) return;
    int status = -1;
    char* out = abi::__cxa_demangle(frame.name, g_demangleBuffer, &g_demangleSize, &status);
    if (status == 0 && out) {
        g_demangleBuffer = out;
        copyField(frame.undecoratedFullName, sizeof frame.undecoratedFullName, out);
    } else {
        copyField(frame.undecoratedFullName, sizeof frame.undecoratedFullName, frame.name);
    }
    copyField(frame.undecoratedName, sizeof frame.undecoratedName, frame.undecoratedFullName);
    // The short form drops the parameter list (the first '(' outside template brackets).
    int depth = 0;
    // A '(' at the very start does not count, so "(anonymous namespace)::run(int)" becomes
    // "(anonymous namespace)::run" and not an empty name.
    for (char* p = frame.undecoratedName; *p; ++p) {
        if (*p == '<') ++depth;
        if (*p == '>') --depth;
        if (*p == '(' && depth == 0 && p != frame.undecoratedName) {
            *p = 0;
            break;
        }
    }
}

std::uint64_t contextPc(const ucontext_t* context) {
#if defined(__x86_64__)
    return static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<std::uint32_t>(context->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return context->uc_mcontext.pc;
#else
    (void)context;
    return 0;
#endif
}

#if QV_HAVE_LIBBACKTRACE
backtrace_state* g_state = nullptr;

struct Collected {
    std::uintptr_t pcs[StackWalker::kMaxFrames];
    int count = 0;
};

int collectPc(void* data, std::uintptr_t pc) {
    auto* c = static_cast<Collected*>(data);
    // A non-zero return stops the unwinding, which keeps the array within kMaxFrames.
    if (c->count == StackWalker::kMaxFrames) return 1;
    c->pcs[c->count++] = pc;
    return 0;
}

void ignoreError(void*, const char*, int) {}

struct Lookup {
    StackFrame* frame;
    bool found = false;
};

int takeLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto* l = static_cast<Lookup*>(data);
    // Inlined calls come innermost first: that is where the program was.
    if (l->found || !function) return 0;
    l->found = true;
    copyField(l->frame->name, sizeof l->frame->name, function);
    copyField(l->frame->lineFileName, sizeof l->frame->lineFileName, file);
    l->frame->lineNumber = file ? line : 0;
    return 0;
}

// Second choice after the line data: the symbol table gives a name but no source line, so
// lineNumber stays 0.
void takeSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    auto* l = static_cast<Lookup*>(data);
    if (!symbol) return;
    l->found = true;
    copyField(l->frame->name, sizeof l->frame->name, symbol);
}
#endif

}  // namespace

StackWalker::StackWalker(int options) : options_(options) {}

StackWalker::~StackWalker() = default;

bool StackWalker::LoadSymbols() {
    if (symbolsLoaded_) return true;
    if (!g_demangleBuffer) {
        g_demangleSize = 4096;
        g_demangleBuffer = static_cast<char*>(std::malloc(g_demangleSize));
        // A null buffer goes with size 0; __cxa_demangle then allocates one itself, and undecorate
        // keeps that.
        if (!g_demangleBuffer) g_demangleSize = 0;
    }
#if QV_HAVE_LIBBACKTRACE
    if (!g_state) g_state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    symbolsLoaded_ = g_state != nullptr;
#else
    // Have the unwinder's library loaded now rather than in a crash.
    void* probe[1];
    backtrace(probe, 1);
    symbolsLoaded_ = true;
#endif
    return symbolsLoaded_;
}

void StackWalker::describe(std::uint64_t pc, StackFrame& frame) {
    frame = StackFrame{};
    frame.address = pc;
#if QV_HAVE_LIBBACKTRACE
    Lookup lookup{&frame};
    if (g_state) {
        backtrace_pcinfo(g_state, pc, takeLine, ignoreError, &lookup);
        if (!lookup.found) OnError("backtrace_pcinfo", 0, pc);
        // Code without line data may still have a symbol. OnError has already been called for the
        // first look-up, even when this one succeeds.
        if (!lookup.found) backtrace_syminfo(g_state, pc, takeSymbol, ignoreError, &lookup);
        if (!lookup.found) OnError("backtrace_syminfo", 0, pc);
    }
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname)
        copyField(frame.name, sizeof frame.name, info.dli_sname);
    else
        OnError("dladdr", 0, pc);
#endif
    undecorate(frame);
}

bool StackWalker::WalkStack(const ucontext_t* context) {
    LoadSymbols();
    std::uint64_t pcs[kMaxFrames];
    int count = 0;
#if QV_HAVE_LIBBACKTRACE
    Collected collected;
    if (g_state) backtrace_simple(g_state, 0, collectPc, ignoreError, &collected);
    for (int i = 0; i < collected.count; ++i) pcs[i] = collected.pcs[i];
    count = collected.count;
#else
    void* raw[kMaxFrames];
    count = backtrace(raw, kMaxFrames);
    for (int i = 0; i < count; ++i) pcs[i] = reinterpret_cast<std::uint64_t>(raw[i]);
#endif
    // Without any frame the result is false and OnFrame is not called, not even with Last.
    if (count == 0) {
        OnError("StackWalk", 0, 0);
        return false;
    }
    // From a signal, begin at the interrupted instruction: the frames above it are the handler's.
    int first = context ? 0 : 1;  // without a context, the first frame is this function
    // A single frame leaves nothing to skip to, so it is reported after all.
    if (first >= count) first = 0;
    if (context) {
        const std::uint64_t pc = contextPc(context);
        first = -1;
        // If the interrupted address is found at entry 4, reporting starts there and entries 0 to
        // 3 are left out.
        for (int i = 0; i < count && first < 0; ++i)
            if (pcs[i] == pc) first = i;
        if (first < 0) {
            // The unwinder could not cross the signal frame: show at least the failing place.
            pcs[0] = pc;
            count = 1;
            first = 0;
        }
    }
    for (int i = first; i < count; ++i) {
        std::uint64_t pc = pcs[i];
        // The outermost frame returns to address 0 (seen here as 0 or, adjusted, as all ones).
        if (pc == 0 || pc == ~std::uint64_t{0}) break;
#if !QV_HAVE_LIBBACKTRACE
        // Return addresses point after the call; look up the call itself.
        if (i != first || !context) pc -= 1;
#endif
        describe(pc, frame_);
        // The same frame_ is filled again for the next address, so an override of OnFrame must
        // copy what it wants to keep.
        OnFrame(i == first ? FrameKind::First : FrameKind::Next, frame_);
    }
    // Last carries an empty frame: address 0 and no name.
    frame_ = StackFrame{};
    OnFrame(FrameKind::Last, frame_);
    return true;
}

void StackWalker::OnFrame(FrameKind, const StackFrame&) {}

void StackWalker::OnError(const char*, int, std::uint64_t) {}
