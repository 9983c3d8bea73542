/*
 * Looks up colour names by code and new ink names by old ones, both from fixed tables.
 */
#include "state/ink_names.h"

// Indexed by colour code, so the order is fixed: 8 is Cyan.
const char* const kColourNames[kColourCodes] = {
    "Unused",      "Black",        "Grey",          "Red",         "Orange",      "Golden Yellow", "Yellow",
    "Green",       "Cyan",         "Blue",          "Violet",      "Magenta",     "White",         "Transparent",
    "Light Grey",  "Light Red",    "Light Orange",  "Light Yellow", "Light Green", "Light Cyan",   "Light Blue",
    "Light Violet", "Light Magenta", "Rhodamine",   "Flavine",
};

// No new name appears among the old ones, so renaming an already renamed ink changes nothing.
const InkRename kInkRenames[13] = {
    {"Dupont A2500", "[A] Dupont A2500"},
    {"Huntsman XKS", "[R] Huntsman Novacron XKS"},
    {"Huntsman RAC", "[A] Huntsman Lanaset XKS"},
    {"Hunstman RAC", "[A] Huntsman Lanaset XKS"},
    {"Huntsman D", "[D] Huntsman Terasil XKS"},
    {"KC Default", "[G] Kyocera Default"},
    {"QV Universal", "[U] QV Universal"},
    {"NK Acid", "[A] Nippon Kayaku"},
    {"NK Reactive", "[R] Nippon Kayaku"},
    {"Stork Nebula R", "[R] Stork Nebula"},
    {"Jaysynth R", "[R] Jaysynth DiGiTEX-R"},
    {"[S] Nippon Kayaku", "[S] Nippon Kayaku QA"},
    {"[S] Nippon Kayaku 300dpi", "[S] Nippon Kayaku EK"},
};

std::string NewInkName(std::string_view name) {
    for (const InkRename& r : kInkRenames)
        if (name == r.oldName) return r.newName;
    return std::string(name);
}

// Codes such as -1 and 25 fail the range check before the array is read.
const char* ColourName(int code) { return code >= 0 && code < kColourCodes ? kColourNames[code] : ""; }
