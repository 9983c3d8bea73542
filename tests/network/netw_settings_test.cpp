// The RIP ports' settings: declared with their defaults only where the program's own tables did not declare them,
// as the program declares them, before the parameter files load.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/parameters/declare_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "network/rip/netw_settings.h"
#include "test_util.h"

TEST(NetwSettings, DeclaresOnlyWhatTheApplicationDidNot) {
    const char* const keys[] = {kNetworkAddressKey, kNetworkMaskKey, kNetworkGatewayKey, kVluxtorKey,
                                kOrderNumberRequiredKey};
    for (const bool application : {false, true}) {
        SCOPED_TRACE(application ? "after the application's tables" : "alone");
        qvtest::TempDir dir;
        ResetParmRegistry();
        SetParmFolder(dir.str());
        SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
        if (application) DeclareApplicationParameters();
        NETW_DeclareSettings();
        qvtest::LogRingCapture log;
        Load();  // a fresh folder: no file to read yet
        for (const std::string& line : log.Texts()) EXPECT_EQ(line.find("declared again"), std::string::npos) << line;
        for (const char* key : keys) EXPECT_NE(QVFparm::Find(key), &ParmFallback) << key;
        // The application's own declaration stands, with its id.
        if (application) EXPECT_EQ(QVFparm::Find(kNetworkAddressKey), ParmRegistry.Get(229));
        ResetParmRegistry();
        SetParmFolder("");
        SetParmSaverTiming({});
    }
}
