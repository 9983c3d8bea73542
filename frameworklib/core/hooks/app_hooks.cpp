/*
 * Defines the one axis-error hook of the program, empty until installed.
 */
#include "frameworklib/core/hooks/app_hooks.h"

namespace qvf::hooks {
qvf::Hook<void()> RegisterAxisErrors;
}  // namespace qvf::hooks
