#pragma once
// A 32-bit build whose kernel runs no i386 programs runs its test programs under qemu-user and names the emulator
// in QV_EMULATOR (cmake/qv.cmake). There a test program that starts itself again goes through the emulator, and a
// test that starts another i386 program (which only the kernel could run) or needs what qemu-user does not
// emulate skips.
#include <gtest/gtest.h>

#include <string>

namespace qvtest {

// The emulator that runs this test program, or empty when the kernel runs it.
inline std::string emulator() {
#ifdef QV_EMULATOR
    return QV_EMULATOR;
#else
    return "";
#endif
}

}  // namespace qvtest

// Skips the test under the emulator, saying why.
#define QVTEST_SKIP_UNDER_EMULATOR(why)                                                                         \
    do {                                                                                                        \
        if (const std::string emulator_ = ::qvtest::emulator(); !emulator_.empty())                             \
            GTEST_SKIP() << "not under " << emulator_ << ": " << (why);                                         \
    } while (0)
