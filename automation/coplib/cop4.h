#pragma once
#include "automation/coplib/cop_binding.h"

namespace qv::coplib {

// Generation 4: "cop40un6", 24 entry points, no COP_GetStatus.
class Cop4 final : public CopBinding {
public:
    Cop4();
};

}  // namespace qv::coplib
