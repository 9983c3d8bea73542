#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/system/iplatform.h"

namespace qv::coplib {

// The vendor's file name as this system names shared libraries: ".dll" becomes ".so".
std::string sharedLibraryName(std::string_view vendorName);

// The library file of generation 4, 5 or 6 (of this deliverable), a text that lives as long as the
// process; null for other generations.
const char* copLibraryFile(std::int32_t generation);

// Loads a library by its bare file name: the program's own folder first, then the working folder.
qv::system::module_handle_t loadByFileName(const char* fileName);

}  // namespace qv::coplib
