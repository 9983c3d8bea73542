/*
 * Checks on bare QVFapp objects how program arguments become a switch map, a framework path and a
 * joined command line, and how version rows are kept. Each argument case gets a fresh QVFapp, so
 * switches cannot carry over from one case to the next. The version test keeps adding to one
 * object instead, so its later checks build on the rows added before.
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
    // An entry needs a leading '-' or '/' and an '=', so "-run_once" and "plain=value" add
    // nothing. The first '=' splits: "-a=b=c" gives "a" the value "b=c". Of two "-x" the last
    // wins.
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
    EXPECT_EQ(app.Versions(), (std::vector<std::string>{"Print engine: 5.2.0", "QV Framework: 2.3.5",
                                                        "FieldBus: VZB204 V1.7"}));
    // With the three rows above this makes 83 distinct names, so the size check shows a capped
    // table.
    for (int i = 0; i < 80; ++i) app.AddVersion("Driver" + std::to_string(i) + std::string(80, 'x'), "1");
    EXPECT_EQ(app.Versions().size(), kVersionRows);
    for (const auto& row : app.Versions()) EXPECT_LE(row.size(), kVersionRowMax);
}

}  // namespace
