#include "machine/unit_blocks.h"

#include "printengine/heads_cleaning.h"

// The cleaning itself runs in the print engine; its one object is made here, idle, before start-up.
void HeadsCleaning_Init() { HeadsCleaning::Instance(); }
