/*
 * Checks the two pure functions around a flash run: the one that turns the program's arguments
 * into a command, and the one that turns an exit code into its text. Both tests walk a table and
 * need neither a file nor a CAN line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashtool/command_line.h"
#include "flashtool/flash_result.h"

using namespace qv::flash;

TEST(FlashCommandLine, OptionsComeOnlyFromTheirOwnArguments) {
    struct Case {
        std::vector<const char*> argv;
        bool valid;
        bool reset;
        bool verbose;
        int node;
        std::string file;
    };
    // A repeated option takes its last value, so -node=1 followed by -node=0x10 gives 16.
    // 4294967301 is 2 to the 32nd plus 5 and would turn into node 5 if it were cut to 32 bits.
    const std::vector<Case> cases = {
        {{"PelorFlash", "-node=5", "fw.mhx"}, true, false, false, 5, "fw.mhx"},
        {{"PelorFlash", "-reset", "-node=0x1F", "fw.mhx"}, true, true, false, 31, "fw.mhx"},
        {{"PelorFlash", "-node=0X7f", "-log", "fw.mhx"}, true, false, true, 127, "fw.mhx"},
        {{"PelorFlash", "fw.mhx"}, true, false, false, 0, "fw.mhx"},
        // The controller's command line with the empty text in place of "-reset".
        {{"PelorFlash", "", "-node=103", "C:/Updates/Motion1step2-105.mhx"}, true, false, false, 103,
         "C:/Updates/Motion1step2-105.mhx"},
        // Option texts inside a path or a longer argument are no options.
        {{"PelorFlash", "-node=4", "/data/-reset-log/-node=9.mhx"}, true, false, false, 4, "/data/-reset-log/-node=9.mhx"},
        {{"/opt/-reset/PelorFlash", "--logfile", "-node=2", "fw.mhx"}, true, false, false, 2, "fw.mhx"},
        {{"PelorFlash", "-node=1", "-node=0x10", "fw.mhx"}, true, false, false, 16, "fw.mhx"},
        // Node numbers that address no node are refused, not taken as 0 or wrapped.
        {{"PelorFlash", "-node=128", "fw.mhx"}, false, false, false, 0, "fw.mhx"},
        {{"PelorFlash", "-node=-1", "fw.mhx"}, false, false, false, 0, "fw.mhx"},
        {{"PelorFlash", "-node=abc", "fw.mhx"}, false, false, false, 0, "fw.mhx"},
        {{"PelorFlash", "-node=0x", "fw.mhx"}, false, false, false, 0, "fw.mhx"},
        {{"PelorFlash", "-node=5x", "fw.mhx"}, false, false, false, 5, "fw.mhx"},
        {{"PelorFlash", "-node=4294967301", "fw.mhx"}, false, false, false, 0, "fw.mhx"},
        {{"PelorFlash"}, false, false, false, 0, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const char* a : c.argv) joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        // The array holds the arguments alone, without the null pointer that main's argv ends
        // with, so the parser has to go by the count.
        FlashCommand command = parseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(command.valid, c.valid);
        EXPECT_EQ(command.file, c.file);
        // The file is compared even for a refused command, but its options are not: the node
        // numbers in the refused rows are never looked at.
        if (!c.valid) continue;
        EXPECT_EQ(command.reset, c.reset);
        EXPECT_EQ(command.verbose, c.verbose);
        EXPECT_EQ(command.node, c.node);
    }
}

TEST(FlashResult, TextsFollowTheExitCodes) {
    // The last two rows lie just outside the valid codes, one below the first and one above the
    // last.
    const std::vector<std::pair<int, std::string>> cases = {
        {FLASH_UPDATE_DONE, "Update done!"},
        {FLASH_BOARD_NOT_FOUND, "Board not found"},
        {FLASH_PIPE_SETUP_ERROR, "Pipe Setup Phase error"},
        {FLASH_RESET_CHECK_FAILED, "CAN Reset SDO failed (Check Phase)"},
        {FLASH_SET_RX_FILTER_FAILED, "CAN Set Rx Filter failed"},
        {FLASH_ECHO_ERROR, "Echo/Checksum error"},
        {-1, "Unknown result"},
        {FLASH_RESULT_COUNT, "Unknown result"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(FLASH_ResultTextOf(code), text) << code;
    // The codes run from 0 to 18. A new code changes the count and so calls for a look at the
    // texts and at the callers that rely on the numbers.
    EXPECT_EQ(FLASH_RESULT_COUNT, 19);
}
