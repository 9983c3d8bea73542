#pragma once
// The base library's free utility functions.
#include "corelib/utils/convert.h"
#include "corelib/utils/format.h"
#include "corelib/utils/filesystem.h"
#include "corelib/utils/time.h"
