#pragma once
// Choice lists of the parameters: null-terminated arrays of texts; a text in angle brackets is a
// translation key. Lists live as long as the program.
#include <initializer_list>
#include <string>
#include <vector>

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

// A choice list the program fills while it runs, in fixed slots: a page that draws the list while it is filled
// again reads no freed text. Empty (a parameter with it shows its number) until the first Fill.
class ChoiceSlots {
public:
    static constexpr int kCount = 128;
    static constexpr int kTextMax = 47;
    // The texts (each cut to kTextMax bytes, at most kCount of them) become the list.
    void Fill(const std::vector<std::string>& texts);
    constexpr const char* const* List() const { return list_; }

private:
    char texts_[kCount][kTextMax + 1] = {};
    const char* list_[kCount + 1] = {};
};

// The lists the print modes fill when they are built: the active head rows ("Settings.ActiveHeadsRows"), the
// print modes of the full-density test, its directions and the tests' dot sizes.
extern ChoiceSlots ActiveRowsChoiceSlots;
extern ChoiceSlots PrintModeChoiceSlots;
extern ChoiceSlots DirectionChoiceSlots;
extern ChoiceSlots DotSizeChoiceSlots;
