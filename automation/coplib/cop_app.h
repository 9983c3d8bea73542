#pragma once
#include <memory>

#include "automation/coplib/icop.h"

namespace qv::coplib {

// Owns the binding of the generation chosen at initialisation. Destroying it frees only itself:
// unloading the vendor library and deleting the binding is cleanup's work.
class CopApp {
public:
    // Builds the binding of the settings' generation and loads its library; a failed load is
    // cleaned up and raised again.
    explicit CopApp(const char** libraryName);
    ~CopApp();
    CopApp(const CopApp&) = delete;
    CopApp& operator=(const CopApp&) = delete;

    void cleanup();
    ICop& implementation();

private:
    ICop* impl_ = nullptr;
};

}  // namespace qv::coplib
