#pragma once
// The heater controller's configuration objects, one row per object and zone, for error texts and dumps.
#include <cstddef>

struct SDO_DICT_ROW;

namespace gfx4 {
constexpr std::size_t kObjects = 209;
// 836 rows and the end row.
const SDO_DICT_ROW* ParameterTable();
std::size_t ParameterRowCount();
}  // namespace gfx4
