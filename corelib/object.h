#pragma once
#include "corelib/memory/allocators.h"

namespace qv {

class Object;

// Common base of the library's objects.
class Object : public memory::Managed<Object, memory::SysAllocator<Object>> {
public:
    virtual ~Object() = default;
};

}  // namespace qv
