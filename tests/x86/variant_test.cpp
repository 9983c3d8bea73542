// The x86 program's own forms of the files that differ from the x64 program: the vendor's 32-bit CANopen
// library names, no direct CAN layer behind a node's firmware operation, and no shell self-update.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/run/kvr_program.h"
#include "automation/coplib/cop_library_files.h"
#include "automation/ixxat/ixxat_master.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/text_utils.h"
#include "parameter_fixture.h"
#include "platform/drives/drive_map.h"
#include "platform/services/service_settings.h"

namespace fs = std::filesystem;

TEST(X86Variant, BindsTheVendors32BitLibraryNames) {
    struct Case {
        int generation;
        const char* file;
    };
    for (const Case& c : {Case{4, "cop40un6.so"}, Case{5, "XatCOP50-32.so"}, Case{6, "XatCOP60.so"}}) {
        ASSERT_NE(qv::coplib::copLibraryFile(c.generation), nullptr) << c.generation;
        EXPECT_STREQ(qv::coplib::copLibraryFile(c.generation), c.file) << c.generation;
    }
}

TEST(X86Variant, ANodesFirmwareOperationReturnsZeroAtOnce) {
    ACC_DEV_XAT node;
    node.nodeId = 5;
    // No file names the x64 program's "nothing to write" (1); a file would start a download there.
    for (const char* file : {static_cast<const char*>(nullptr), "/nonexistent/node.s19"})
        EXPECT_EQ(node.UpdateFirmware(file), 0) << (file ? file : "no file");
}

namespace {
class ShellApp : public KvrProgram {
protected:
    void EndProcess(std::int32_t) override { ADD_FAILURE() << "the shell update ended the program"; }
};
class X86Shell : public ParameterFixture {};
}  // namespace

TEST_F(X86Shell, NoSelfUpdateEvenWithANewerShellWaiting) {
    // An embedded edition with a newer shell waiting: the x64 program would replace it and restart.
    const fs::path root = dir_.path() / "c";
    const std::string installed = "<assembly InstallerVersion 2.1.0.0\" />", offered = "<assembly InstallerVersion 3.0\" />";
    fs::create_directories(root / "QV-Shell");
    fs::create_directories(root / "Updates");
    std::ofstream(root / "QV-Shell/QV-Shell.exe") << installed;
    std::ofstream(root / "Updates/QV-Shell.exe") << offered;
    qv::platform::setDriveRoot('C', root.string());
    SetEmbeddedEditionOverride(true);
    EmbeddedEdition = true;
    bool serviceSet = false;
    qv::platform::SetServiceStartRecorder([&](const std::string&, std::uint32_t) { return serviceSet = true; });
    {
        ShellApp app;
        std::uint32_t version = 99;
        app.UpdateShell(version);
        EXPECT_EQ(version, 0u);
    }
    EXPECT_FALSE(serviceSet);
    EXPECT_EQ(qvtest::readFile(root / "QV-Shell/QV-Shell.exe"), installed);
    EXPECT_FALSE(fs::exists(root / "QV-Shell/QV-Shell.old"));
    qv::platform::SetServiceStartRecorder({});
    SetEmbeddedEditionOverride(std::nullopt);
    EmbeddedEdition = false;
    qv::platform::setDriveRoot('C', "");
}
