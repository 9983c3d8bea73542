// Console tools run as child processes: arguments whole, output read byte by byte, exit codes and signals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/child_process.h"
#include "test_util.h"

using qv::process::ChildProcess;

TEST(ChildProcess, RunsAProgramAndReadsItsOutputToTheEnd) {
    struct Case {
        std::vector<std::string> argv;
        std::string output;
        int code;
    };
    const std::vector<Case> cases = {
        // Each argument arrives whole, blanks and all; standard error shares the pipe.
        {{"sh", "-c", "printf '[%s]' \"$0\"; echo err >&2; exit 3", "a path/with blanks.mhx"},
         "[a path/with blanks.mhx]err\n", 3},
        {{"sh", "-c", "kill -TERM $$"}, "", 128 + 15},
        {{"sh", "-c", "exit 0"}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        ChildProcess p;
        ASSERT_TRUE(p.start("/bin/sh", c.argv));
        std::string out;
        for (char ch; p.readByte(ch);) out += ch;
        EXPECT_EQ(out, c.output);
        EXPECT_EQ(p.wait(), c.code);
    }
    ChildProcess missing;
    EXPECT_FALSE(missing.start("/nonexistent/tool", {"tool"}));
    EXPECT_EQ(missing.wait(), -1);
}

TEST(ChildProcess, ProgramsBesideThisOneComeBeforeThePath) {
    qvtest::TempDir dir;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string name = std::filesystem::path(self).filename().string();
    // A program of the same name along PATH loses against the one beside this program.
    qvtest::writeFile(dir / name, "#!/bin/sh\n");
    ::chmod((dir / name).c_str(), 0755);
    qvtest::writeFile(dir / "only-on-path", "#!/bin/sh\n");
    ::chmod((dir / "only-on-path").c_str(), 0755);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (dir.str() + ":" + saved).c_str(), 1);
    EXPECT_EQ(qv::process::FindProgram(name), self);
    EXPECT_EQ(qv::process::FindProgram("only-on-path"), (dir / "only-on-path").string());
    EXPECT_EQ(qv::process::FindProgram("no-such-tool-anywhere"), "");
    ::setenv("PATH", saved.c_str(), 1);
}
