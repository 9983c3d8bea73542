#pragma once
#include "automation/coplib/cop_binding.h"

namespace qv::coplib {

// Generation 5: "XatCOP50", 25 entry points, COP_InitBoard with flags.
class Cop5 final : public CopBinding {
public:
    Cop5();
};

}  // namespace qv::coplib
