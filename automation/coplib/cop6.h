#pragma once
#include "automation/coplib/cop_binding.h"

namespace qv::coplib {

// Generation 6: "XatCOP60", 25 entry points; COP_ReadPDO and COP_CheckSync take one more argument.
class Cop6 final : public CopBinding {
public:
    Cop6();
};

}  // namespace qv::coplib
