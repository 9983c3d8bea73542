#pragma once
// The machine status line of the status pane.
#include <cstddef>
#include <string>

constexpr std::size_t kStatusTextMax = 91;

// Sets the status text: with dots "..." follows it, a percent above 0 follows as " %d%%"; percent -1 marks a
// step without progress. An empty text clears the line; a longer line
// than kStatusTextMax is cut. Answers 0.
int CTRL_SetStatusText(const char* text, bool dots, int percent);
// The current status text.
std::string CTRL_GetStatusText();
