#pragma once
// The selected skin: its folders, the global table of skin elements the renderer, the popups and the
// page builder draw with, the layout editor's cursors and the eight panel fonts.
#include <string>

class CBitmap;
class CFont;

struct SkinFolders {
    std::string name;           // at most 39 characters
    std::string folder;         // "Skins" joined with the name
    std::string defaultFolder;  // "Skins" joined with "Default"
};

// The font numbers of the widget flags.
enum SkinFont { kFontDefault, kFontTiny, kFontSmall, kFontMedium, kFontBig, kFontHuge, kFontBoot, kFontNone, kFontCount };

// Single elements.
enum SkinElement {
    kSkinBackground,
    kSkinPopupGround, kSkinPopupFrame, kSkinPopupSeparator,
    kSkinScrollContainer, kSkinScrollUp, kSkinScrollDown, kSkinScrollLeft, kSkinScrollRight, kSkinScrollHandleH,
    kSkinScrollHandle,
    kSkinErrorGround, kSkinErrorFrame, kSkinInfoGround, kSkinInfoFrame, kSkinConfirmGround, kSkinConfirmFrame,
    kSkinMarkerLock, kSkinMarkerMenu, kSkinMarkerClock,
    kSkinKeyboardGround,
    kSkinElementCount
};

constexpr int kLedColours = 5;        // corner and bar LEDs: off, green, red, yellow, blue
constexpr int kRoundLedColours = 6;   // grey, green, red, yellow, blue, light grey
constexpr int kRoundLedSizes = 2;     // 17 and 13 pixels

// Two-state table (element * 2 + state): input boxes 0 and 1, bevels 2 to 4; states disabled/enabled
// for the input boxes, empty/filled for the bevels.
enum SkinElement2 { kSkinInputField1, kSkinInputField2, kSkinBevel1, kSkinBevel2, kSkinBevel3, kSkinElement2Count };
// Five-state table (element * 5 + state): Button1, Button2; disabled, enabled, enabled, pressed, hilight.
enum SkinElement5 { kSkinButton1, kSkinButton2, kSkinElement5Count };
// Frame table (element * 2 + state): Rect1, Rect2; empty, filled.
enum SkinFrame { kSkinRect1, kSkinRect2, kSkinFrameCount };

// Standard cursors of the layout editor, indexed by the edge mask being dragged.
enum SkinCursor { kCursorArrow, kCursorSizeAll, kCursorSizeNS, kCursorSizeWE, kCursorSizeNWSE, kCursorSizeNESW };

struct QVFskin {
    CBitmap* elements[kSkinElementCount] = {};
    CBitmap* elements2[kSkinElement2Count * 2] = {};
    CBitmap* elements5[kSkinElement5Count * 5] = {};
    CBitmap* frames[kSkinFrameCount * 2] = {};
    CBitmap* leds[kLedColours] = {};
    CBitmap* barLeds[kLedColours] = {};
    CBitmap* roundLeds[kRoundLedSizes][kRoundLedColours] = {};  // [0] 17 pixels, [1] 13 pixels
    SkinCursor cursors[16] = {};
    CFont* fonts[kFontCount] = {};
    // Each font's face and "Fonts.txt" height, for the smaller sizes of the face a text that does not fit takes.
    std::string faces[kFontCount];
    int heights[kFontCount] = {};
};

// The process's skin; elements and fonts are replaced only by a skin selection on the UI thread.
QVFskin& Skin();
SkinFolders CurrentSkinFolders();

// null selects "Default". With windowExists the cache is emptied and elements and fonts are loaded.
void SelectSkin(const char* name, bool windowExists);
void LoadSkinElements();
void LoadSkinFonts();

// The face of a skin font at another height (the sign as in "Fonts.txt": below 0 the em size in pixels), made
// once for the process; null when that font is not loaded.
CFont* SkinFontAtHeight(int font, int height);

// Round LED of a size (13 or 17) and colour 0-5; null when out of range.
CBitmap* RoundLed(int size, int colour);

// Joins two path parts with '/' (the path separator of this machine).
std::string JoinSkinPath(const std::string& first, const std::string& second);

// One "Fonts.txt" line (at most 63 characters are read): the font number, face and height; false for
// a line without three fields or with an unknown name.
bool ParseFontLine(const char* line, int& font, std::string& face, int& height);
