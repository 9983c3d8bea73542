#pragma once
// The parameter backup a RIP reads on the status port (request 3). That port asks for no login, so the
// image leaves the user files out; the web download, behind its login, keeps them.
#include <cstdint>
#include <vector>

namespace rip {
// The file form of the image; empty when none could be built.
std::vector<std::uint8_t> StatusPortBackup();
}  // namespace rip
