#pragma once
// The crash screen: the fatal error and the stack on dark red, ended by a double-click.
// Until the panel draws it, the screen is text on the console: the lines go to an output
// descriptor and a line "double-click" read from an input descriptor stands for the double-click.
// Everything here works inside a fatal-signal handler (no heap, plain reads and writes).
#include <unistd.h>

class QVFsod {
public:
    static constexpr int kExitCode = 3;
    static constexpr char kRestartText[] = "DOUBLE-CLICK TO RESTART! ";
    static constexpr char kDoubleClickInput[] = "double-click";

    explicit QVFsod(int inputFd = STDIN_FILENO, int outputFd = STDERR_FILENO);

    // Shows every line of CrashScreenLines, then the restart text in the bottom right corner.
    void OnPaint();
    // Ends the process at once with exit code 3.
    [[noreturn]] void OnLButtonDblClk();
    // Paints, then waits for the double-click; the process ends inside.
    [[noreturn]] void RunModalLoop();

private:
    int input_;
    int output_;
};
