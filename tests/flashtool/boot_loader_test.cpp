/*
 * Feeds the simulated boot loader CAN frames directly, with no bus in between, and compares its
 * answers byte for byte. Host plays the sending end: its callback collects the answers, and
 * takeReplies hands them out as one text and empties the store, so a check sees just what came
 * since the last one. The steps have to run in order: enter, handshake, record lines, end marker,
 * start command. Only then are the loader's memory and counters read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bootloader/boot_loader.h"
#include "srec_lines.h"

using namespace qv;
using namespace flashtest;

namespace {

constexpr int kNode = 7;

struct Host {
    std::vector<canbus::CanFrame> replies;
    sim::BootLoader loader;

    explicit Host(sim::BootSettings s)
        : loader(s, [this](const canbus::CanFrame& f) { replies.push_back(f); }) {}

    void send(std::vector<std::uint8_t> bytes) {
        canbus::CanFrame f;
        f.id = 0x640 + kNode;
        f.length = static_cast<std::uint8_t>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), f.data);
        loader.onFrame(f);
    }
    // The controller's form of a line: 0x80 + length and 7 characters, then 8 per frame.
    void sendLine(const std::string& line) {
        // The count shares its byte with the 0x80 mark, so a line of 128 characters would wrap it
        // to 0. A line of 20 characters goes out as 0x94 with 7 characters, then 8, then 5.
        std::vector<std::uint8_t> first = {static_cast<std::uint8_t>(0x80 + line.size())};
        std::size_t at = std::min<std::size_t>(7, line.size());
        first.insert(first.end(), line.begin(), line.begin() + static_cast<std::ptrdiff_t>(at));
        send(first);
        for (; at < line.size(); at += 8) {
            std::size_t n = std::min<std::size_t>(8, line.size() - at);
            send(std::vector<std::uint8_t>(line.begin() + static_cast<std::ptrdiff_t>(at),
                                           line.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
    }
    std::string takeReplies() {
        std::string out;
        // The frame's length sets the size of the text, so an echo byte of zero is kept and not
        // taken for an end of string.
        for (const auto& f : replies) out += std::string(reinterpret_cast<const char*>(f.data), f.length) + "|";
        replies.clear();
        return out;
    }
};

}  // namespace

TEST(BootLoaderLines, ControllerDownloadIsStoredAndSummed) {
    struct Case {
        const char* name;
        sim::BootFault fault;
        int faultAt;
        bool secondEchoRight;
        bool endEchoRight;
    };
    const Case cases[] = {
        {"clean download", sim::BootFault::None, 1, true, true},
        {"wrong line echo", sim::BootFault::WrongEcho, 2, false, true},
        {"wrong end echo", sim::BootFault::WrongFinalEcho, 1, true, false},
    };
    const std::vector<std::string> lines = {rec('0', {0, 0, 'h', 'i'}), rec('1', cat({0x30, 0x00}, run(1, 20))),
                                            rec('1', {0x30, 0x14, 0xAB}), rec('9', {0x30, 0x00})};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::BootSettings s;
        s.node = kNode;
        s.startInBootLoader = true;
        s.fault = c.fault;
        s.faultAt = c.faultAt;
        Host host(s);
        host.loader.enter();
        ASSERT_EQ(host.takeReplies(), "k|");
        host.send({'k'});
        host.send({'M'});
        ASSERT_EQ(host.takeReplies(), "M|h|");

        // The sum runs on over the length bytes and characters of all lines so far; it does not
        // restart with a line.
        unsigned sum = 0;
        std::string want;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            sum += 0x80 + lines[i].size();
            for (char ch : lines[i]) sum += static_cast<unsigned char>(ch);
            host.sendLine(lines[i]);
            // The faulty echo is one above the right sum, while the sum itself stays right, so the
            // echoes after it must be right again.
            bool right = i != 1 || c.secondEchoRight;
            want += std::string("c") + static_cast<char>((sum + (right ? 0 : 1)) & 0xFF) + "|";
        }
        // The end marker adds 0x84 to the sum; its zero bytes add nothing.
        host.send({0x80, 4, 0, 0, 0});
        sum += 0x80 + 4;
        want += std::string("o") + static_cast<char>((sum + (c.endEchoRight ? 0 : 1)) & 0xFF) + "|";
        host.send({'R'});
        want += "r|";
        EXPECT_EQ(host.takeReplies(), want);

        EXPECT_EQ(host.loader.state(), sim::BootState::Application);
        EXPECT_EQ(host.loader.transfersDone(), 1);
        EXPECT_EQ(host.loader.streamErrors(), 0);
        EXPECT_EQ(host.loader.startAddress(), 0x3000u);
        const auto& memory = host.loader.memory();
        // 20 bytes fill 0x3000 to 0x3013 and one more lies at 0x3014. The header's bytes must not
        // be stored.
        ASSERT_EQ(memory.size(), 21u);
        EXPECT_EQ(memory.at(0x3000), 1);
        EXPECT_EQ(memory.at(0x3013), 20);
        EXPECT_EQ(memory.at(0x3014), 0xAB);
    }
}
