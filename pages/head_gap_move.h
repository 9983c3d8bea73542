#pragma once
// The carriage height following the current preset's head gap: the home page and the media page move it
// after the gap or the preset changed, on the models whose page does so (0 to 2).
bool HeadGapMovesOnThisModel();
// CMD_Z_POSITION waiting, to head gap x height resolution / 25.4 (truncated) + height offset; no command (a
// log line) when that target leaves an int32.
void MoveToHeadGap();
