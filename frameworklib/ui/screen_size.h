#pragma once
// The size of the logical screen every touch-UI window is laid out on.

// The panel's logical width and height once the panel exists; before that the size of the screen.
int GetScreenWidth();
int GetScreenHeight();
