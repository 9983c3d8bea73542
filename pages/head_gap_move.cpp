/*
 * Turns the current media's head gap into encoder counts and sends the carriage to that height.
 */
#include "pages/head_gap_move.h"

#include "app/data/media.h"
#include "app/parameters/motion_parameters.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/machine_env.h"
#include "pages/page_helpers.h"
#include "state/machine_model.h"

bool HeadGapMovesOnThisModel() { return ModelTraits().headGapMove; }

void MoveToHeadGap() {
    // For example, 2 mm at resolution 1000 and offset 500 gives 78 + 500 = 578.
    const auto target = MmToEncoderCounts(CurrentMediaRecord.headGap, MotionParms.HeightEncoderResolution,
                                          MotionParms.HeightOffset, "Head gap");
    if (target) CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, *target, 0, 0);
}
