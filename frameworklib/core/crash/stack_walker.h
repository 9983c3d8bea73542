#pragma once
// Walks the calling thread's stack and reports each frame with its symbol and source line.
// Safe to use in a fatal-signal handler once the symbols are loaded: no heap use while walking,
// apart from demangling C++ names.
#include <ucontext.h>

#include <cstdint>

struct StackFrame {
    std::uint64_t address;
    char name[1024];                 // symbol name as stored in the program
    char undecoratedName[1024];      // demangled, without parameters
    char undecoratedFullName[1024];  // demangled, with parameters
    std::int32_t lineNumber;         // 0 when unknown
    char lineFileName[1024];
};

enum class FrameKind { First, Next, Last };

class StackWalker {
public:
    static constexpr int kMaxFrames = 128;

    explicit StackWalker(int options = 0);
    virtual ~StackWalker();
    StackWalker(const StackWalker&) = delete;
    StackWalker& operator=(const StackWalker&) = delete;

    // Loads the program's symbol tables once; true when any were found.
    bool LoadSymbols();
    // Reports the frames from the point the context was taken (a signal's context), or from the
    // caller when there is none. Only the calling thread's stack can be walked here.
    bool WalkStack(const ucontext_t* context = nullptr);
    int options() const { return options_; }

protected:
    virtual void OnFrame(FrameKind kind, const StackFrame& frame);
    virtual void OnError(const char* call, int code, std::uint64_t address);

private:
    void describe(std::uint64_t pc, StackFrame& frame);

    int options_;
    bool symbolsLoaded_ = false;
    StackFrame frame_{};  // kept here rather than on a small signal stack
};
