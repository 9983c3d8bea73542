#pragma once
// The colour names by colour code and the table that renames inks of older program versions.
#include <string>
#include <string_view>

constexpr int kColourCodes = 25;
extern const char* const kColourNames[kColourCodes];

struct InkRename {
    const char* oldName;
    const char* newName;
};
extern const InkRename kInkRenames[13];

// The new name of an old ink name (exact match, first row), or the name itself.
std::string NewInkName(std::string_view name);
// The name of a colour code, "" for a code outside the table.
const char* ColourName(int code);
