#include "state/media_record.h"

MediaRecord CurrentMediaRecord = {.width = 0,
                                  .width2 = 0,
                                  .headGap = 0,
                                  .feedingCompensation = 0,
                                  .bidirAlignment = {},
                                  .reserved1 = {},
                                  .antifoamDuration = 0,
                                  .antifoamInterval = 50,
                                  .reserved2 = {},
                                  .tension = 50,
                                  .uvLampPower = 0,
                                  .uvLamps = 0,
                                  .reserved3 = {}};

int MediaRecord::Tension() const {
    int t = tension;
    if (t < 10) return 50;
    return t > 100 ? 100 : t;
}
