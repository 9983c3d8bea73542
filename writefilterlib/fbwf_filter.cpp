/*
 * Controls the write filter through functions looked up at run time in its library. A successful
 * init fills record_, and the library handle in it doubles as the initialized flag: while it is
 * null, release does nothing and the other operations throw. Nonzero result codes from the library
 * become exceptions that carry the code. A commit goes either to the library or to the manager
 * tool, depending on the flags given to init.
 */
#include "writefilterlib/fbwf_filter.h"

#include "corelib/system/platform_manager.h"
#include "corelib/text.h"
#include "writefilterlib/file_path.h"

namespace qv::writefilter::fbwf {

namespace {
// Needed because wchar_t may be 32 bits wide, while the library's functions take 16-bit units.
std::u16string toUtf16(const std::wstring& text) {
    std::u16string out;
    for (wchar_t c : text) {
        auto cp = static_cast<std::uint32_t>(c);
        if (cp >= 0x10000) {
            // Splits the value into a surrogate pair: 0x1F600 becomes 0xF600, whose upper bits
            // give 0xD83D and whose low ten bits give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Fn is deduced from the target, so the untyped address gets the type of the Record field it
// fills. On a missing procedure it throws and leaves freeing the library to the caller.
template <class Fn>
void bind(system::module_handle_t library, const char* name, Fn& target) {
    void* address = system::platform().getProcAddress(library, name);
    if (!address)
        throw WriteFilterException(std::string("cannot find procedure '") + name + "' in library '" + kLibraryName +
                                   "'");
    target = reinterpret_cast<Fn>(address);
}
}  // namespace

FBWFFilter::~FBWFFilter() {
    // An exception leaving a destructor would terminate the program, so a failing release is
    // swallowed here.
    try {
        release();
    } catch (...) {
    }
}

void FBWFFilter::init(const WriteFilterParams& params) {
    // Checked before loading, as a second init would overwrite the handle still owned by record_.
    if (record_.library) throw WriteFilterException("bad api call (filter already initialized)");
    // Without a platform object nothing can be loaded; that case is reported like a missing
    // library.
    system::module_handle_t library =
        system::PlatformManager::exists() ? system::platform().loadLibrary(kLibraryName) : nullptr;
    if (!library) throw WriteFilterException(std::string("cannot load library '") + kLibraryName + "'", kFilterNotPresent);
    // Filled locally and copied to record_ only when complete, so a failed init leaves the filter
    // uninitialized and it can be tried again.
    Record bound;
    try {
        bind(library, "FbwfCommitFile", bound.commitFile);
        bind(library, "FbwfRestoreFile", bound.restoreFile);
        bind(library, "FbwfFindFirst", bound.findFirst);
        bind(library, "FbwfFindNext", bound.findNext);
        bind(library, "FbwfFindClose", bound.findClose);
        bind(library, "FbwfEnableFilter", bound.enableFilter);
        bind(library, "FbwfDisableFilter", bound.disableFilter);
        bind(library, "FbwfIsFilterEnabled", bound.isFilterEnabled);
    } catch (...) {
        // record_ does not own the handle yet, so release() would not free it.
        system::platform().freeLibrary(library);
        throw;
    }
    bound.library = library;
    bound.flagBit0 = static_cast<std::uint8_t>(params.flags & 0x1);
    bound.commitByTool = static_cast<std::uint8_t>((params.flags & kWriteFilterFlagCommitByTool) ? 1 : 0);
    record_ = bound;
}

void FBWFFilter::release() {
    if (!record_.library) return;
    system::module_handle_t library = record_.library;
    // Cleared first, so no pointers into the unloaded library remain and a second release does
    // nothing.
    record_ = Record{};
    // At process exit the platform may already be gone; the system unloads the library then anyway.
    if (system::PlatformManager::exists()) system::platform().freeLibrary(library);
}

void FBWFFilter::queryState(bool& current, bool& next) {
    if (!record_.library) throw WriteFilterException("bad api call (filter not initialized)");
    // The results land in locals, so the caller's variables stay unchanged when the query fails.
    std::uint32_t cur = 0, nxt = 0;
    if (std::uint32_t rc = record_.isFilterEnabled(&cur, &nxt))
        throw WriteFilterException(withErrorCode("could not query write filter state", rc));
    current = cur != 0;
    next = nxt != 0;
}

void FBWFFilter::enable() {
    if (!record_.library) throw WriteFilterException("bad api call (filter not initialized)");
    if (std::uint32_t rc = record_.enableFilter())
        throw WriteFilterException(withErrorCode("could not enable write filter", rc));
}

void FBWFFilter::disable() {
    if (!record_.library) throw WriteFilterException("bad api call (filter not initialized)");
    if (std::uint32_t rc = record_.disableFilter())
        throw WriteFilterException(withErrorCode("could not disable write filter", rc));
}

void FBWFFilter::commitFile(const std::string& utf8Path) {
    if (!record_.library) throw WriteFilterException("bad api call (filter not initialized)");
    CommitPath path = prepareCommitPath(utf8Path);
    std::string failure = "cannot commit file '" + utf8Path + "'";
    if (record_.commitByTool) {
        // Volume "C:" and file "\data\a.txt" give "/commit C: \data\a.txt". This route yields no
        // result code from the library, so a failure is reported with a fixed 1.
        std::string parameters =
            "/commit " + text::wide_to_utf8(path.volume) + " " + text::wide_to_utf8(path.file);
        // Wait for the tool: reporting success before the commit ran would be a guess.
        if (!system::platform().execute(kManagerTool, parameters, false, true))
            throw WriteFilterException(withErrorCode(failure, 1));
        return;
    }
    // Named variables keep the buffers alive for the whole call, which receives bare pointers.
    std::u16string volume = toUtf16(path.volume), file = toUtf16(path.file);
    if (std::uint32_t rc = record_.commitFile(volume.c_str(), file.c_str()))
        throw WriteFilterException(withErrorCode(failure, rc));
}

}  // namespace qv::writefilter::fbwf
