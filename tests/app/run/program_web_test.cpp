// The controller program, started in a private network namespace of the test's own, answers a machine
// document and a machine page on its web port: it registers the machine's web handlers at start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "netns.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

TEST(ProgramWeb, AnswersMachineDocumentAndPage) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    qvtest::TempDir folder;
    const std::string program = std::string(QV_BINARY_DIR) + "/app/ORUfw64";
    const std::string framework = "-framework_path=" + std::string(QV_SOURCE_DIR) + "/frameworklib/data";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(folder.str().c_str()) != 0) _exit(90);
        unsetenv("DISPLAY");
        execl(program.c_str(), program.c_str(), "-no_logs", framework.c_str(), nullptr);
        _exit(91);
    }
    // The web server starts at the end of the boot; 60 s is far more than it takes.
    std::string status;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        status = qvtest::run("curl -s -m 2 http://127.0.0.1/json/status").output;
        if (!status.empty()) break;
        std::this_thread::sleep_for(200ms);
    }
    const std::string menu = qvtest::run("curl -s -m 5 http://127.0.0.1/menu.html").output;
    const std::string document = qvtest::run("curl -s -m 5 -w ' %{http_code}' http://127.0.0.1/xml/joblist").output;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_NE(status.find("\"StatusString\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"CurrentTime\""), std::string::npos) << status;
    EXPECT_NE(menu.find("&nbsp;Printer</div>"), std::string::npos) << menu;
    EXPECT_NE(menu.find("href=\"pjlist\" target=\"formframe\""), std::string::npos) << menu;
    EXPECT_NE(document.find("<QVjoblist>"), std::string::npos) << document;
    EXPECT_NE(document.find(" 200"), std::string::npos) << document;
}

}  // namespace
