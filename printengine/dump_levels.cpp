/*
 * Defines the four dump levels, all zero at the start.
 */
#include "printengine/dump_levels.h"

std::atomic<std::int32_t> DumpLevels[4] = {};
