// The machine's error catalogue: what an operator sees for a raised (code, values).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_errors.h"

namespace {

// What an operator would see of one error: its text, its buttons, and whether it is suppressed.
struct Shown {
    std::string text;
    std::vector<std::string> buttons;
    bool hidden;
};

// Looks the error up without raising it. A failed lookup is recorded as a test failure but does
// not stop the run, so the text comparison that follows fails as well.
Shown Raise(QVFapp& app, int code, int v1, int v2 = 0) {
    ErrorInfo info;
    EXPECT_TRUE(app.LookupError(info, code, v1, v2, 0, nullptr));
    return {info.message, ErrorButtonTexts(info.flags), ErrorIsHidden(info.flags)};
}

using Buttons = std::vector<std::string>;

TEST(MachineErrors, RaisedErrorsShowTheirRegisteredTextAndButtons) {
    QVFapp app;
    RegisterSystemErrors();
    RegisterMachineErrors();
    RegisterMachineErrors();  // a second preparation replaces rows, it adds none

    // The second value is put into the text where the row asks for it, as with tanks 5 and 8 of
    // 64,31. In the generic text a second value of 0 is dropped: 61,11,0 ends in #61,11 while
    // 64,99,2 ends in #64,99,2.
    struct Case {
        int code, v1, v2;
        const char* text;
        Buttons buttons;
        bool hidden;
    } cases[] = {
        {64, 31, 5, "<Carriage unit>|<Secondary tank> 5|<max level reached>", {"<Continue>"}, false},
        {64, 31, 8, "<Carriage unit>|<Secondary tank> 8|<max level reached>", {"<Continue>"}, false},
        {64, 33, 0, "<Carriage unit>|<Ink present in secondary tank vacuum trap>", {"<Continue>"}, false},
        // No row of its own: the unit's generic row with the identifier, and the default buttons.
        {61, 11, 0, "<PMU unit>|<Error> #61,11", {"<Restart>", "<Maintenance>"}, false},
        {64, 99, 2, "<Carriage unit>|<Error> #64,99,2", {"<Restart>", "<Maintenance>"}, false},
        {61, 1, 2, "<PMU unit>|<Unable to load negative pressure tank. Air leaking from degasser pipe?>",
         {"<Restart>", "<Maintenance>"}, false},
        // Filtered: not shown, it only takes the machine out of remote mode.
        {61, 9, 0, "<PMU unit>|<Degasser vacuum trap warning>", {"<Continue>"}, true},
        {225, 0, 0, "<Head communication timeout>", {"<Heads|diagnostic>"}, false},
        {225, 1, 0, "<Head communication timeout>|<Trigger failure>", {"<Heads|diagnostic>"}, false},
        {62, 51, 3, "<ISS unit>|<Secondary tank> 3|<ink loading failure>", {"<Continue>"}, false},
        {55, 0, 0, "<Wiper engaged>", {"<Restart>", "<Maintenance>", "<Continue>"}, false},
        {76, 0, 0, "<Z Axis not ready, init fault>|<Switch off and on machine>", {"<Restart>", "<Maintenance>"},
         false},
        {206, 0, 0, "<Fatal error!>|<SafetyPLC need to be updated!>", {"<Power off>"}, false},
        {71, 2, 0, "<Fold detected on belt>", {"<Continue>"}, false},
        {249, 2, 0, "<RIP parameter error>", {"<Continue>"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << "," << c.v1 << "," << c.v2);
        Shown s = Raise(app, c.code, c.v1, c.v2);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.buttons, c.buttons);
        EXPECT_EQ(s.hidden, c.hidden);
    }
    // 22 system rows, 59 machine rows with two per-colour groups of eight.
    EXPECT_EQ(app.Errors().Count(), 22u + 59u + 2u * 7u);
}

TEST(MachineErrors, ButtonsFollowTheFlagBitsInOrder) {
    // No flags at all does not mean no buttons: the default pair is shown.
    EXPECT_EQ(ErrorButtonTexts(0), (Buttons{"<Restart>", "<Maintenance>"}));
    // The texts follow the rising value of the bits, from 1 for Retry up to 1024 for Recovery.
    EXPECT_EQ(ErrorButtonTexts(1 | 4 | 128 | 256 | 512 | 1024),
              (Buttons{"<Retry>", "<Power off>", "<Restart>", "<Reset>", "<Reinit>", "Recovery"}));
    // Two bits are set but one button results, and the default pair is gone.
    EXPECT_EQ(ErrorButtonTexts(0x10000 | 32), (Buttons{"<Continue>"}));
    EXPECT_TRUE(ErrorIsHidden(8));
    EXPECT_FALSE(ErrorIsHidden(0));
}

TEST(MachineErrors, BothNonZeroNeedsTwoSetValues) {
    // Builds an unnamed parameter without a bound variable, with limits wide enough for every
    // value in the table.
    auto parm = [](double v) {
        QVFparm p("", -1e9, 0, 1e9, static_cast<double*>(nullptr), 0, "%g");
        p.SetValue(v, false);
        return p;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double a, b;
        // The sign does not matter, and -0.5 with 0.25 shows that fractions are not cut to whole
        // numbers first. NaN counts as set, because it compares unequal to zero.
        bool expected;
    } cases[] = {{0, 0, false}, {1, 0, false}, {0, -3, false}, {2, -3, true}, {-0.5, 0.25, true}, {nan, 1, true}};
    for (const Case& c : cases) {
        QVFparm a = parm(c.a), b = parm(c.b);
        EXPECT_EQ(QVFparm_BothNonZero(a, b), c.expected) << c.a << " " << c.b;
    }
    ResetParmRegistry();  // the registry kept the unnamed parameters of this test
}

}  // namespace
