/*
 * Creates the binding for the configured generation, loads its library and hands it out through
 * implementation. cleanup has to be called before the object is destroyed, as it alone unloads the
 * library and deletes the binding.
 */
#include "automation/coplib/cop_app.h"

#include <boost/scope_exit.hpp>

#include "automation/coplib/cop4.h"
#include "automation/coplib/cop5.h"
#include "automation/coplib/cop6.h"
#include "automation/coplib/cop_lib_exception.h"
#include "automation/coplib/coplib_state.h"

namespace qv::coplib {

namespace {
[[noreturn]] void noImplementation() {
    throw CopLibException("bad api call (coplib no implementation instance)", -1);
}
}  // namespace

CopApp::CopApp(const char** libraryName) {
    switch (settings().majorVersion) {
        case 4: impl_ = new Cop4(); break;
        case 5: impl_ = new Cop5(); break;
        case 6: impl_ = new Cop6(); break;
        default: return;  // no binding: every operation is refused
    }
    try {
        impl_->load(libraryName);
    } catch (...) {
        // The destructor does not run when a constructor throws.
        cleanup();
        throw;
    }
}

// The binding is deliberately not deleted here (see cleanup).
CopApp::~CopApp() = default;

void CopApp::cleanup() {
    if (!impl_) noImplementation();
    ICop*& impl = impl_;
    // Deletes the binding even if unload throws; a second cleanup is then refused.
    BOOST_SCOPE_EXIT_ALL(&impl) {
        delete impl;
        impl = nullptr;
    };
    impl_->unload();
}

ICop& CopApp::implementation() {
    if (!impl_) noImplementation();
    return *impl_;
}

}  // namespace qv::coplib
