/*
 * Covers argument parsing, the version rows and the retry loop of StartNetworkLibrary. The first
 * two work on QVFapp objects alone. The network test passes in two lambdas, one that plays back
 * scripted result codes and one that counts waits instead of sleeping, so even the case that uses
 * up every attempt ends without delay.
 */
#include <gtest/gtest.h>

#include "frameworklib/core/app/qvfapp.h"

namespace {

TEST(CommandLine, SwitchMapAndPlainSwitches) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> switches;
        std::string frameworkPath;
    };
    // The map keeps a value as typed, while FrameworkPath() turns backslashes into slashes:
    // "C:\qv\data" is read back as "C:/qv/data". An empty value still gets its map entry but
    // leaves the default path in force.
    const std::vector<Case> cases = {
        {{"ORUfw64"}, {}, kDefaultFrameworkPath},
        {{"ORUfw64", "-framework_path="}, {{"framework_path", ""}}, kDefaultFrameworkPath},
        {{"ORUfw64", "-framework_path=/opt/data"}, {{"framework_path", "/opt/data"}}, "/opt/data"},
        {{"ORUfw64", "/framework_path=C:\\qv\\data"}, {{"framework_path", "C:\\qv\\data"}}, "C:/qv/data"},
        {{"ORUfw64", "-a=b=c", "-x=1", "-x=2"}, {{"a", "b=c"}, {"x", "2"}}, kDefaultFrameworkPath},
        {{"ORUfw64", "-run_once", "plain=value", "-=empty", "-no_auto"}, {{"", "empty"}}, kDefaultFrameworkPath},
    };
    for (const auto& c : cases) {
        QVFapp app;
        app.ParseCommandLine(c.args);
        // Copying into a std::map sorts by key, so the comparison does not depend on the order in
        // which Switches() yields its entries.
        std::map<std::string, std::string> got(app.CommandLine().Switches().begin(), app.CommandLine().Switches().end());
        EXPECT_EQ(got, c.switches) << c.args.back();
        EXPECT_EQ(app.FrameworkPath(), c.frameworkPath) << c.args.back();
    }

    QVFapp app;
    app.ParseCommandLine({"ORUfw64", "-no_autostart", "-check_localization=1"});
    EXPECT_TRUE(app.HasSwitch("-no_auto"));  // substrings, as the machine always tested them
    EXPECT_TRUE(app.HasSwitch("-check_localization"));
    EXPECT_FALSE(app.HasSwitch("-run_once"));
    EXPECT_EQ(app.CommandLine().CommandLine(), "ORUfw64 -no_autostart -check_localization=1");
}

TEST(Versions, RowsAreAddedOrReplacedByName) {
    QVFapp app;
    app.AddVersion("Print engine", "5.1.0");
    app.AddVersion("QV Framework", "2.3.5");
    app.AddVersion("Print engine", "5.2.0");
    app.AddVersion("FieldBus", "VZB204 V1.7");
    // The second "Print engine" changes the version in place: its row stays first instead of
    // moving to the end.
    EXPECT_EQ(app.Versions(), (std::vector<std::string>{"Print engine: 5.2.0", "QV Framework: 2.3.5",
                                                        "FieldBus: VZB204 V1.7"}));
    // The number stands before the 80 padding characters, so the names already differ near their
    // start, however much of a long row is cut off.
    for (int i = 0; i < 80; ++i) app.AddVersion("Driver" + std::to_string(i) + std::string(80, 'x'), "1");
    EXPECT_EQ(app.Versions().size(), kVersionRows);
    for (const auto& row : app.Versions()) EXPECT_LE(row.size(), kVersionRowMax);
}

}  // namespace

#include "frameworklib/core/app/network_start.h"

namespace {

TEST(NetworkStart, RetriesAreCountedAndBounded) {
    struct Case {
        std::vector<std::int32_t> codes;  // results of the tries in turn; past the end every try fails with 10091
        bool started;
        std::int32_t tries;
        std::int32_t waits;
    };
    // A result of 0 ends the loop. Codes 10036 and 10091 are followed by a wait, so {10036, 10091,
    // 0} takes 3 tries and 2 waits, while 10047 is retried without one. When no try succeeds there
    // is one wait fewer than tries, as nothing follows the last.
    const std::vector<Case> cases = {
        {{0}, true, 1, 0},
        {{10036, 10091, 0}, true, 3, 2},
        {{10036, 10036, 10036, 10036, 10036, 0}, true, 6, 4},  // the fifth busy code is retried at once
        {{10047, 10047, 0}, true, 3, 0},
        {{}, false, kNetworkStartAttempts, kNetworkStartAttempts - 1},
    };
    for (const auto& c : cases) {
        std::int32_t tries = 0, waits = 0;
        bool started = StartNetworkLibrary(
            [&] {
                auto i = static_cast<std::size_t>(tries++);
                return i < c.codes.size() ? c.codes[i] : kNetworkNotReady;
            },
            [&](std::uint32_t ms) {
                EXPECT_EQ(ms, kNetworkRetryMs);
                ++waits;
            });
        EXPECT_EQ(started, c.started) << c.codes.size();
        EXPECT_EQ(tries, c.tries) << c.codes.size();
        EXPECT_EQ(waits, c.waits) << c.codes.size();
    }
}

}  // namespace
