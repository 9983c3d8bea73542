// Update packages arrive on removable drives: any file must be refused or give members that stay
// inside the package and the destination folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frameworklib/core/app/update_package.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string path = fuzzutil::writeScratch("update.pkg", bytes);
    std::string version(bytes.substr(0, 48));
    ParsePackageVersion(version.c_str());
    UpdatePackage package;
    if (!package.Open(path)) return 0;
    package.GetVersion();
    package.SetDestination(fuzzutil::scratch() + "/dest");
    package.HasMissingFiles();
    std::string member = fuzzutil::scratch() + "/member.out";
    for (std::size_t i = 0; i < package.Entries().size() && i < 64; ++i) {
        std::string target = package.EntryTarget(package.Entries()[i]);
        if (!target.empty() && target.rfind(fuzzutil::scratch() + "/dest", 0) != 0) std::abort();
        package.InflateEntry(i, member);
    }
    package.Close();
    return 0;
}
