/*
 * Writes small S-record texts to a file, loads them and compares the records planned for sending,
 * or the refusal code, with a table. The table fixes which record types are sent, how a record
 * with a single data byte is merged with its neighbour in address, and which files are refused. A
 * refused file must also give a reason in words.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "flashtool/firmware_file.h"
#include "srec_lines.h"
#include "test_util.h"

using namespace qv::flash;
using namespace flashtest;

namespace {

// Puts a space after each record. The count byte at the head of a record still shows where it
// starts once the test has erased the spaces.
std::string hex(const FirmwarePlan& plan) {
    std::string out;
    for (const auto& r : plan.records) {
        for (auto b : r.wireBytes()) out += fmt::format("{:02X}", b);
        out += ' ';
    }
    return out;
}

}  // namespace

TEST(FirmwareFile, RecordsAsTheNodeReceivesThem) {
    struct Case {
        const char* name;
        std::string text;
        // A wrong checksum is one such refusal: 05+10+00+AA+BB is 0x17A, and its low byte inverted
        // is 85, not the 95 in the file.
        FlashExitCode code;
        std::string wire;  // each sent record: count byte, address, data
    };
    const std::string s0 = rec('0', {0, 0, 'f', 'w'});
    // In 051000AABB the count 5 covers two address bytes, two data bytes and the checksum, which
    // is not sent itself. A two-byte address with one data byte would make the count 4, the value
    // that ends the stream, so such a byte has to join a neighbour. Addresses decide this, not the
    // order in the file: 77 at 0x3000 joins the record at 0x3001 and goes out in that record's
    // place.
    const std::vector<Case> cases = {
        {"S19 with header and count", s0 + rec('1', {0x10, 0x00, 0xAA, 0xBB}) + rec('5', {0, 1}) + rec('9', {0x10, 0x00}),
         FLASH_UPDATE_DONE, "051000AABB 030001 031000 "},
        {"S28 end record is not sent", rec('2', {0x02, 0x10, 0x00, 0x11, 0x22}) + rec('8', {0x02, 0x10, 0x00}),
         FLASH_UPDATE_DONE, "06021000 1122 "},
        {"S37 data records are sent", s0 + rec('3', {0x81, 0, 0, 0, 1, 2}) + rec('7', {0x81, 0, 0, 0}),
         FLASH_UPDATE_DONE, "078100000001 02 0581000000 "},
        {"lower-case digits and LF line ends", "S1051000aabb85\nS9031000EC\n", FLASH_UPDATE_DONE, "051000AABB 031000 "},
        {"after the end record nothing is read", rec('9', {0, 0}) + "garbage\n", FLASH_UPDATE_DONE, "030000 "},
        {"one-byte record joins the record before it",
         rec('1', cat({0x10, 0x00}, run(0, 3))) + rec('1', {0x10, 0x03, 0x77}) + rec('9', {0, 0}), FLASH_UPDATE_DONE,
         "07100000010277 030000 "},
        {"one-byte record joins the record after it",
         rec('1', {0x20, 0x00, 0x77}) + rec('1', cat({0x20, 0x01}, run(1, 2))) + rec('9', {0, 0}), FLASH_UPDATE_DONE,
         "0620007701 02 030000 "},
        {"one-byte record after a full record takes its last byte",
         rec('1', cat({0x10, 0x00}, run(0, 38))) + rec('1', {0x10, 0x26, 0x77}) + rec('9', {0, 0}), FLASH_UPDATE_DONE,
         fmt::format("281000{} 0510252577 030000 ", [] {
             // With a two-byte address a record holds at most 38 data bytes, so the full one
             // cannot take in 77. It gives up its last byte instead: 37 bytes stay under count
             // 0x28, and 25 77 follow from 0x1025 under count 5.
             std::string s;
             for (int i = 0; i < 37; ++i) s += fmt::format("{:02X}", i);
             return s;
         }())},
        {"one-byte record listed before the record it continues",
         rec('1', {0x01, 0x20, 0x77}) + rec('1', cat({0x01, 0x00}, run(0, 32))) + rec('9', {0, 0}), FLASH_UPDATE_DONE,
         fmt::format("240100{}77 030000 ", [] {
             // 32 bytes from 0x0100 end at 0x011F, so 77 at 0x0120 continues them. Two address
             // bytes, 33 data bytes and the checksum make the count 0x24.
             std::string s;
             for (int i = 0; i < 32; ++i) s += fmt::format("{:02X}", i);
             return s;
         }())},
        {"one-byte record listed after the record it precedes, another between",
         rec('1', {0x30, 0x01, 0x11, 0x22}) + rec('1', {0x50, 0x00, 0xAA, 0xBB}) + rec('1', {0x30, 0x00, 0x77}) +
             rec('9', {0, 0}),
         FLASH_UPDATE_DONE, "06300077 1122 055000AABB 030000 "},
        {"one-byte records on both sides of a record later in the file",
         rec('1', {0x40, 0x03, 0x33}) + rec('1', {0x50, 0x00, 0xAA, 0xBB}) + rec('1', {0x40, 0x00, 0x44}) +
             rec('1', {0x40, 0x01, 0x11, 0x22}) + rec('9', {0, 0}),
         FLASH_UPDATE_DONE, "055000AABB 07400044112233 030000 "},
        {"a lone one-byte record cannot travel", rec('1', {0x10, 0x00, 0x77}) + rec('9', {0, 0}), FLASH_FILE_CORRUPTED, ""},
        {"wrong checksum", "S1051000AABB95\r\nS9031000EC\r\n", FLASH_FILE_CORRUPTED, ""},
        {"no end record", rec('1', {0x10, 0x00, 0xAA, 0xBB}), FLASH_FILE_CORRUPTED, ""},
        {"empty file", "", FLASH_FILE_CORRUPTED, ""},
        {"empty line", rec('1', {0x10, 0x00, 0xAA, 0xBB}) + "\r\n" + rec('9', {0, 0}), FLASH_FILE_CORRUPTED, ""},
        {"line not an S-record", ":0400000001020304F2\r\n" + rec('9', {0, 0}), FLASH_FILE_CORRUPTED, ""},
        {"record longer than the boot loader takes", rec('1', cat({0x10, 0x00}, run(0, 39))) + rec('9', {0, 0}),
         FLASH_FILE_CORRUPTED, ""},
        {"record shorter than its count", "S1051000AA\r\n" + rec('9', {0, 0}), FLASH_FILE_CORRUPTED, ""},
        {"S3 record without a whole address", rec('3', {0x81, 0, 0}) + rec('7', {0, 0, 0, 0}), FLASH_FILE_CORRUPTED, ""},
        {"reserved S4 record", rec('4', {0, 0, 1}) + rec('9', {0, 0}), FLASH_FILE_CORRUPTED, ""},
        {"line of more than 127 characters", "S1051000AABB85" + std::string(120, ' ') + "\r\n" + rec('9', {0, 0}),
         FLASH_FILE_CORRUPTED, ""},
        {"characters after the checksum", "S1051000AABB85xx\r\n" + rec('9', {0, 0}), FLASH_FILE_CORRUPTED, ""},
    };
    qvtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / "fw.mhx";
        qvtest::writeFile(path, c.text);
        // Plan and reason are new for each case, so nothing left by an earlier one can satisfy the
        // checks.
        FirmwarePlan plan;
        std::string reason;
        ASSERT_EQ(loadFirmwareFile(path.string(), plan, reason), c.code) << reason;
        if (c.code != FLASH_UPDATE_DONE) {
            EXPECT_FALSE(reason.empty());
            continue;
        }
        std::string wire = hex(plan);
        // Compare without the spaces that only separate address from data for the reader.
        std::string want = c.wire;
        std::erase(want, ' ');
        std::erase(wire, ' ');
        EXPECT_EQ(wire, want);
        // The size is that of the whole text, with header, line ends and whatever follows the end
        // record.
        EXPECT_EQ(plan.fileSize, c.text.size());
    }
}

TEST(FirmwareFile, MissingOrUnreadableFile) {
    qvtest::TempDir dir;
    FirmwarePlan plan;
    std::string reason;
    EXPECT_EQ(loadFirmwareFile((dir / "absent.mhx").string(), plan, reason), FLASH_CANT_OPEN_FILE);
    // On Linux a folder can be opened for reading and fails only when it is read. It still has to
    // count as a file that cannot be opened, not as a corrupted one.
    EXPECT_EQ(loadFirmwareFile(dir.str(), plan, reason), FLASH_CANT_OPEN_FILE);
}
