#pragma once
// The parameters the print engine reads, declared (where nothing declared them yet) with the defaults of a
// machine as delivered; the head layout's defaults follow the machine model.
void DeclareHeadParameters();

namespace printengine {
// Defaults of "HeadsLayout.Color%dRow%d.Port" and ".Offset" (colour and row indexes from 0) on a model.
int DefaultHeadPort(int model, int colour, int row);
int DefaultHeadOffset(int model, int colour, int row);
}  // namespace printengine
