// What the LXM32 driver decides without its drive: the drive's error and warning texts, scaling queries,
// the I/O points and monitor rows that the options change.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "drivers/lxm32.h"
#include "drivers/lxm32_tables.h"

namespace {

// The drive's error codes; a pair is a range.
const std::vector<std::pair<unsigned, unsigned>> kDriveCodes = {
    {0x1100, 0x1104}, {0x1106, 0x1106}, {0x110A, 0x110B}, {0x111E, 0x1125}, {0x1300, 0x1302}, {0x1311, 0x1312},
    {0x1501, 0x1503}, {0x1621, 0x1621}, {0x1A00, 0x1A01}, {0x1A03, 0x1A03}, {0x1B00, 0x1B00}, {0x1B02, 0x1B02},
    {0x1B04, 0x1B0E}, {0x2300, 0x2301}, {0x3100, 0x3100}, {0x3200, 0x3202}, {0x3206, 0x3206}, {0x3300, 0x3300},
    {0x4100, 0x4102}, {0x4200, 0x4200}, {0x4300, 0x4304}, {0x4402, 0x4403}, {0x5102, 0x5102}, {0x5200, 0x5204},
    {0x5206, 0x5207}, {0x5302, 0x5302}, {0x5430, 0x5439}, {0x543B, 0x543B}, {0x543E, 0x543F}, {0x5441, 0x544F},
    {0x5451, 0x5457}, {0x5462, 0x5462}, {0x5500, 0x5506}, {0x5600, 0x5600}, {0x5603, 0x5603}, {0x6102, 0x610A},
    {0x610D, 0x610F}, {0x6111, 0x6115}, {0x7100, 0x7100}, {0x7110, 0x7112}, {0x7114, 0x7114}, {0x7120, 0x7122},
    {0x7124, 0x7125}, {0x7129, 0x7129}, {0x712C, 0x712D}, {0x712F, 0x712F}, {0x7132, 0x713A}, {0x7200, 0x7200},
    {0x7320, 0x7321}, {0x7327, 0x7329}, {0x7330, 0x7331}, {0x7335, 0x7335}, {0x733F, 0x734D}, {0x7601, 0x760A},
    {0x760C, 0x7629}, {0x7701, 0x770A}, {0x7900, 0x7901}, {0x7903, 0x7906}, {0x7A05, 0x7A13}, {0x8110, 0x8110},
    {0x8120, 0x8120}, {0x8130, 0x8131}, {0x8140, 0x8142}, {0x8281, 0x8284}, {0x8291, 0x8294}, {0x82A0, 0x82A1},
    {0x82B1, 0x82B2}, {0xA060, 0xA061}, {0xA065, 0xA069}, {0xA06B, 0xA06B}, {0xA300, 0xA309}, {0xA310, 0xA326},
    {0xA329, 0xA330}, {0xA332, 0xA334}, {0xA336, 0xA33A}, {0xA33C, 0xA344}, {0xA347, 0xA35B}, {0xB100, 0xB108},
    {0xB120, 0xB124}, {0xB400, 0xB407}, {0xB700, 0xB700}, {0xB702, 0xB702},
};

// Emptying the node list first lets successive loop rounds create a driver with the same arguments
// without meeting the nodes of the round before. The caller owns the returned driver; m selects
// the M or the A variant.
std::unique_ptr<LXM32> makeDriver(const char* options, bool m = true) {
    FieldBus::DeleteNodes();
    return std::unique_ptr<LXM32>(m ? LXM32::CreateLXM32M("X", 7, "virtual_can:", options)
                                    : LXM32::CreateLXM32A("X", 7, "virtual_can:", options));
}

}  // namespace

// Expands the ranges and compares the whole list, so a missing, extra, repeated or misplaced row
// fails. The pair {0x1100, 0x1104}, for example, stands for five consecutive rows. Adding an error
// row to the driver means extending kDriveCodes at the same place.
TEST(Lxm32Tables, DriveErrorRowsAreTheDrivesCodesInOrder) {
    std::vector<unsigned> expected;
    for (auto [first, last] : kDriveCodes)
        for (unsigned c = first; c <= last; ++c) expected.push_back(c);
    std::vector<unsigned> table;
    for (int i = 0; i < lxm32::DriveErrorCount(); ++i) {
        lxm32::DriveError e = lxm32::DriveErrorAt(i);
        table.push_back(e.code);
        // Has to be fatal: the next check builds a std::string from this pointer, which must not
        // be null.
        ASSERT_NE(e.text, nullptr);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the text begins with the prefix.
        EXPECT_EQ(std::string(e.text).rfind("$u|", 0), 0u) << e.code;
    }
    EXPECT_EQ(table, expected);

    struct Row {
        std::uint16_t code;
        const char* text;
        std::int32_t flags;
    };
    // Spot checks of text and flags, which the comparison of codes does not cover. Of these rows
    // only the two limit switches carry flag 0x20.
    const Row rows[] = {
        {0x1300, "$u|Safety function STO activated (STO_A, STO_B)", 0},
        {0xA302, "$u|Positive limit switch reached", 0x20},
        {0xA303, "$u|Negative limit switch reached", 0x20},
        {0x1503, "$u|Quick Stop triggered via fieldbus", 0},
        {0xA320, "$u|Following error", 0},
        {0xA324, "$u|Error during homing", 0},
        {0xA332, "$u|Jog error", 0},
        {0xB400, "$u|CANopen: NMT reset with power stage enabled", 0},
    };
    for (const Row& r : rows) {
        lxm32::DriveError e = lxm32::FindDriveError(r.code);
        ASSERT_NE(e.text, nullptr) << r.code;
        EXPECT_STREQ(e.text, r.text);
        EXPECT_EQ(e.flags, r.flags);
    }
    // 0x1105 lies in the gap between 0x1104 and 0x1106; an unlisted code yields a null text, not
    // that of a neighbour.
    EXPECT_EQ(lxm32::FindDriveError(0x1105).text, nullptr);
}

TEST(Lxm32Tables, WarningTextFirstMatchingRow) {
    // Both bits have a text of their own, yet only one is returned: the row for 0x4 comes before
    // the one for 0x80000000. Reordering the rows would change which warning is shown.
    EXPECT_STREQ(lxm32::WarningText(0x4 | 0x80000000u), "Out of range");
    EXPECT_STREQ(lxm32::WarningText(0x80000000u), "Motor overload");
    EXPECT_STREQ(lxm32::WarningText(0x20000), "High motor temperature");
    // An unknown bit gives null here; the numbered "Warning 0x..." text seen through Get is made
    // by the driver, not by this table.
    EXPECT_EQ(lxm32::WarningText(0x1), nullptr);
}

TEST(Lxm32Queries, ScalingQueries) {
    struct Case {
        int numerator, denominator;
        int range, resolution;
    };
    // The resolution is denominator / numerator, and in each row the range is resolution * 16384 -
    // 1. For 2 and 131072 that is 65536 and 1073741823. In the first row the product is 2^31,
    // which only fits a signed 32-bit int after the subtraction.
    const Case cases[] = {
        {1, 131072, 2147483647, 131072},
        {1, 16384, 268435455, 16384},
        {2, 131072, 1073741823, 65536},
    };
    for (const Case& c : cases) {
        auto d = makeDriver("");
        d->SetValues("EncoderScaling", nullptr, c.numerator, c.denominator);
        double resolution = 0;
        EXPECT_EQ(d->Get("EncoderRange", nullptr, 0), c.range);
        // The key is accepted in lower case too. The answer comes back twice: as the int result
        // and as a double written through the buffer pointer.
        EXPECT_EQ(d->Get("encoderresolution", &resolution, 0), c.resolution);
        EXPECT_DOUBLE_EQ(resolution, static_cast<double>(c.denominator) / c.numerator);
    }
    FieldBus::DeleteNodes();
}

// Digital point n of the first nine is bit n-1 of the drive's own word; from 10 on, the I/O module's word.
TEST(Lxm32Queries, PointsLandInTheirWords) {
    auto d = makeDriver("");
    ImageVar<std::uint8_t> in9 = 0, in10 = 0, out2 = 0, out11 = 0;
    ImageVar<std::int16_t> ai12 = 0, ao11 = 0;
    d->BindDigitalInput(0, 9, &in9);
    d->BindDigitalInput(0, 10, &in10);
    d->BindDigitalOutput(0, 2, &out2);
    d->BindDigitalOutput(0, 11, &out11);
    d->BindAnalogInput(0, 12, &ai12);
    d->BindAnalogOutput(0, 11, &ao11);
    // If this call did bind, ai12 could be overwritten from another place and the check for 0x1234
    // below would catch it.
    d->BindAnalogInput(0, 3, &ai12);  // not a point of this drive: ignored
    // Words are stored low byte first, so bit 0 of the second byte is bit 8 of the drive's word,
    // which is point 9. Point 10 starts again at bit 0 of the following word.
    d->in[3][1] = 0x01;               // D.IN:9
    d->in[3][2] = 0x01;               // D.IN:10
    // Low byte 0x34, then high byte 0x12, read as 0x1234.
    d->in[3][6] = 0x34;
    d->in[3][7] = 0x12;
    d->CopyInputs();
    EXPECT_EQ(in9, 1);
    EXPECT_EQ(in10, 1);
    EXPECT_EQ(ai12, 0x1234);
    // Both outputs land on bit 1 of different words: point 2 is bit 2-1 of the drive's word, point
    // 11 is bit 11-10 of the module's word. Each therefore shows as 0x02.
    out2 = out11 = 1;
    ao11 = -2;
    d->CopyOutputs();
    EXPECT_EQ(d->out[0][4], 0x02);  // D.OUT:2 in word 2 of output PDO 1
    EXPECT_EQ(d->out[0][6], 0x02);      // D.OUT:11 in word 3
    // -2 is 0xFFFE in 16 bits, sent low byte first.
    EXPECT_EQ(d->out[0][0], 0xFE);
    EXPECT_EQ(d->out[0][1], 0xFF);
    FieldBus::DeleteNodes();
}

TEST(Lxm32Queries, MonitorRowsFollowVariantAndOptions) {
    struct Case {
        const char* options;
        bool m;
        bool acceleration, posReg, din10, analogOut;
    };
    // EnableAnticipation replaces the "Acceleration" row with "PosReg 2". The A variant has
    // neither D.IN:10 nor A.OUT:12, the points from the I/O module.
    const Case cases[] = {
        {"", true, true, false, true, true},
        {"EnableAnticipation", true, false, true, true, true},
        {"", false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.m ? " M" : " A"));
        auto d = makeDriver(c.options, c.m);
        // FindIoPoint returns 0 for a name that has no row, so comparing with 0 tests for
        // presence.
        EXPECT_EQ(d->FindIoPoint("Acceleration", qvfdrv::OutputSection) != 0, c.acceleration);
        EXPECT_EQ(d->FindIoPoint("PosReg 2", qvfdrv::OutputSection) != 0, c.posReg);
        EXPECT_EQ(d->FindIoPoint("D.IN:10", qvfdrv::InputSection) != 0, c.din10);
        EXPECT_EQ(d->FindIoPoint("A.OUT:12", qvfdrv::OutputSection) != 0, c.analogOut);
        EXPECT_NE(d->FindIoPoint("Ref.Done", qvfdrv::InputSection), 0u);
        // "Encoder" is the first field of input PDO 3.
        EXPECT_EQ((d->FindIoPoint("Encoder", qvfdrv::InputSection) >> 10) & 0xF, 2u);
    }
    FieldBus::DeleteNodes();
}
