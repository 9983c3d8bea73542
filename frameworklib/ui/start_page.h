#pragma once
// The framework's own first page: the program's name while the application has no pages of its own yet,
// and a button that ends the program as Esc does.
#include "frameworklib/ui/qvfpage.h"

constexpr const char* kStartPageName = "StartPage";
// Slot ids at the top of the panel's range, away from the application's controls and parameters.
constexpr int kStartTitleId = 2045;
constexpr int kStartStateId = 2046;
constexpr int kStartExitId = 2047;

// The page, registered on first use.
QVFpage& StartPage();
