#pragma once
#include "automation/coplib/cop_args.h"

namespace qv::coplib {

class CopApp;

// The process-wide settings (a copy of the last CopLibParams handed to qvCoplibInit).
CopLibParams& settings();

}  // namespace qv::coplib
