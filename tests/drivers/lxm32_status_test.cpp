// Status texts of the LXM32: drive errors, warnings, fault reset, ready flag.
#include <cstring>

#include "lxm32_fixture.h"

using lxm32test::Lxm32Bench;

TEST(Lxm32Status, WarningMessageNamesEveryWarning) {
    struct Case {
        // Expected return of Get: 1 when a warning is present, 0 when there is none; the status
        // code below is derived from it too.
        std::uint32_t word;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, ""},
        {0x20000 | 0x80000000u, 1, "High motor temperature"},
        {0x1, 1, "Warning 0x00000001"},  // a warning the table does not know is still named
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Lxm32Bench b;
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.power();
        b.model->setValue(0x301C, 0x0C, c.word);
        b.stepper.run(5);
        // The buffer starts out non-empty so that the case without a warning proves Get overwrites
        // it with an empty text.
        char text[128] = "stale";
        EXPECT_EQ(b.driver->Get("WarningMessage", text, 0), c.result);
        EXPECT_STREQ(text, c.text);
        int code = 0;
        QVFdrv::GetStatusText(b.driver.get(), 0, &code);
        // A pending warning turns the status code into -2; without one it is 1.
        EXPECT_EQ(code, c.result ? -2 : 1);
    }
}

TEST(Lxm32Status, DriveErrorUntilResetAndResetAnswersItsWrites) {
    Lxm32Bench b;
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    b.power();
    b.drive->injectFault(0x1300);
    b.stepper.run(5);
    QVFaxis& ax = b.driver->axes[0];
    EXPECT_EQ(ax.fault, 1);
    EXPECT_EQ(ax.ready, 0);  // fault bit set
    ASSERT_FALSE(b.codes().empty());
    EXPECT_EQ(b.codes().back(), 515);
    char text[128] = {};
    EXPECT_EQ(b.driver->Get("ErrorMessage", text, 0), 1);
    EXPECT_STREQ(text, "E1300 Safety function STO activated (STO_A, STO_B)");

    // While writes to the controlword (0x6040) are aborted, ResetFault must report failure. An
    // abort code of 0 lifts the block, and the same call then succeeds and clears the error text.
    b.model->abortSdo(0x6040, 0, qv::sim::sdoabort::kGeneral);
    EXPECT_FALSE(b.driver->ResetFault());
    b.model->abortSdo(0x6040, 0, 0);
    EXPECT_TRUE(b.driver->ResetFault());
    EXPECT_EQ(b.driver->Get("ErrorMessage", text, 0), 0);
    EXPECT_STREQ(text, "");
}
