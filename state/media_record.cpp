/*
 * The process-wide record starts from the declared defaults; Tension() bounds the raw stored value
 * only on reading.
 */
#include "state/media_record.h"

MediaRecord CurrentMediaRecord = kDefaultMediaRecord;

int MediaRecord::Tension() const {
    int t = tension;
    if (t < 10) return 50;
    return t > 100 ? 100 : t;
}
