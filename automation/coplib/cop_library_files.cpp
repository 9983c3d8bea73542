/*
 * Turns a generation number into the file name of its shared library and loads libraries by such
 * names. The names are built once at startup from the vendor's Windows names, with the bitness
 * chosen at compile time.
 */
#include "automation/coplib/cop_library_files.h"

#include <boost/algorithm/string/predicate.hpp>

#include "corelib/system/platform_manager.h"
#include "corelib/text.h"

namespace qv::coplib {

namespace {
// The x86 program (ORUfw) binds the vendor's 32-bit names; this file is built once for each program.
#ifdef QV_X86
constexpr bool kX64 = false;
#else
constexpr bool kX64 = true;
#endif

struct LibraryFiles {
    std::string cop4 = sharedLibraryName("cop40un6.dll");
    std::string cop5 = sharedLibraryName(kX64 ? "XatCOP50-64.dll" : "XatCOP50-32.dll");
    std::string cop6 = sharedLibraryName(kX64 ? "XatCOP60-64.dll" : "XatCOP60.dll");
};
// Never changed after static initialization, which keeps the c_str() pointers given out by
// copLibraryFile valid.
const LibraryFiles g_files;
}  // namespace

std::string sharedLibraryName(std::string_view vendorName) {
    std::string name(vendorName);
    // The ending is matched in any case: "XatCOP60.dll" becomes "XatCOP60.so", while a name
    // without it stays as it is.
    if (boost::algorithm::iends_with(name, ".dll")) name.replace(name.size() - 4, 4, ".so");
    return name;
}

const char* copLibraryFile(std::int32_t generation) {
    switch (generation) {
        case 4: return g_files.cop4.c_str();
        case 5: return g_files.cop5.c_str();
        case 6: return g_files.cop6.c_str();
        default: return nullptr;
    }
}

qv::system::module_handle_t loadByFileName(const char* fileName) {
    if (!qv::system::PlatformManager::exists()) return nullptr;
    auto& platform = qv::system::platform();
    std::string folder = text::wide_to_utf8(platform.getModuleFolder());
    if (!folder.empty()) {
        // Joined without a separator, so the folder text has to end with one.
        if (auto module = platform.loadLibrary(folder + fileName)) return module;
    }
    return platform.loadLibrary(fileName);
}

}  // namespace qv::coplib
