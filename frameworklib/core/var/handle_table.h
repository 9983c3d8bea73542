#pragma once
// Handles this unit gives its peers for its own objects. A handle coming back from the wire is only ever
// looked up here, so a wrong or stale one finds nothing instead of being used as an address.
#include <cstdint>
#include <functional>

namespace qvf::share {

enum class HandleKind : std::uint8_t { Variable = 1, Parameter = 2 };

// The object's handle, issued on first use; never 0.
std::uint64_t IssueHandle(void* object, HandleKind kind);
// Runs use with the object of a handle while the handle cannot be revoked; false when it names nothing.
bool WithHandle(std::uint64_t handle, HandleKind kind, const std::function<void(void*)>& use);
// Forgets the object's handle (the object is going away).
void RevokeHandle(void* object);

}  // namespace qvf::share
