#include "machine/unit_blocks.h"

// The cleaning itself runs in the print engine; nothing is running before start-up.
void HeadsCleaning_Init() {}
