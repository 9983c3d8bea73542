#pragma once
// Choice lists of the parameters: null-terminated arrays of texts; a text in angle brackets is a
// translation key. Lists live as long as the program.
#include <initializer_list>

// A new list of the texts (and the ending null), kept for the program's life.
const char* const* MakeChoiceList(std::initializer_list<const char*> texts);

extern const char* const kNotInstalledInstalled[];
extern const char* const kDisabledEnabled[];
extern const char* const kStandardPneumatic[];
// "0 %" to "100 %" in steps of 10.
extern const char* const kPercentSteps[12];  // and the ending null
extern const char* const InkColourNames[];  // 25 names, "<Unused>" first
extern const char* const kWidenerChoices[];
// The choices of "Options.EnableDryer" of a machine model (model 0's for a code outside the table).
const char* const* DryerChoiceLists(int model);
