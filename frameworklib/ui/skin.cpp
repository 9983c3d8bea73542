/*
 * Fills one process-wide table with the pictures, cursors and fonts of the selected skin.
 * SelectSkin stores the folder names under a mutex and, when a window exists, empties the image
 * cache and then loads the pictures and the fonts. The table's pictures are loaded outside that
 * cache, so each slot owns its bitmap and a reload can delete it. The folder names are handed out
 * as copies under their mutex, while the table itself has no lock.
 */
#include "frameworklib/ui/skin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/skin_image.h"
#include "platform/gfx/gdi.h"

namespace {

constexpr const char* kSkinsFolder = "Skins";
constexpr const char* kDefaultSkin = "Default";
constexpr const char* kElementFolder = "QVF";
constexpr const char* kFontList = "Fonts.txt";
constexpr std::size_t kSkinNameMax = 39;
constexpr std::size_t kFontLineMax = 63;
constexpr long kFontHeightMax = 1000;

// Each text follows the '#' of an image spec as alpha, red, green and blue, so FF00FF00 tints the
// LED picture opaque green. The order is that of the colour numbers used as index.
constexpr const char* kLedColourTexts[kLedColours] = {"FFD0D0D1", "FF00FF00", "FFFF0000", "FFFFFF00", "FF0000FF"};
constexpr const char* kRoundLedColourTexts[kRoundLedColours] = {"80808080", "FF00EE00", "FFFF0000",
                                                                 "FFFFFF00", "FF0000FF", "FFB0B0B0"};
constexpr int kRoundLedPixels[kRoundLedSizes] = {17, 13};

struct FontName {
    const char* name;
    int font;
};
constexpr FontName kFontNames[] = {{"BOOT", kFontBoot},     {"DEFAULT", kFontDefault}, {"TINY", kFontTiny},
                                   {"SMALL", kFontSmall},   {"MEDIUM", kFontMedium},   {"BIG", kFontBig},
                                   {"HUGE", kFontHuge},     {"NONE", kFontNone}};

std::mutex& foldersMutex() {
    static std::mutex m;
    return m;
}

// Made on first use, so the order of static initialisation does not matter; it names the default
// skin until SelectSkin changes it. Callers hold foldersMutex while they use the reference.
SkinFolders& folders() {
    static SkinFolders f{kDefaultSkin, JoinSkinPath(kSkinsFolder, kDefaultSkin), JoinSkinPath(kSkinsFolder, kDefaultSkin)};
    return f;
}

std::string elementName(const std::string& name) { return std::string(kElementFolder) + "/" + name; }

CBitmap* loadElement(const std::string& name) { return LoadSkinBitmap(elementName(name), false, false); }

// The slot must be the only owner of its old bitmap, which is deleted here; a pointer copied from
// the table before a reload is dead afterwards. A null bitmap leaves the slot empty.
void replace(CBitmap*& slot, CBitmap* bitmap) {
    delete slot;
    slot = bitmap;
}

// Under the framework path when the folder is not found where it is (and the system is not embedded).
std::string withFrameworkPath(const std::string& path) {
    // With an error code the test does not throw; a path that cannot be examined counts as missing
    // and goes to the framework path.
    std::error_code ec;
    if (!QVFapp::EmbeddedEditionSet() && !std::filesystem::exists(path, ec)) return JoinSkinPath(SkinFrameworkPath(), path);
    return path;
}

}  // namespace

// Puts exactly one separator between the parts when at most one stands at the joint on each side:
// "a/" and "/b" give "a/b", as do "a" and "b". An empty part returns the other unchanged, so no
// separator is added in front of a relative path.
std::string JoinSkinPath(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    bool firstEnds = first.back() == '/' || first.back() == '\\';
    bool secondStarts = second.front() == '/' || second.front() == '\\';
    if (firstEnds && secondStarts) return first + second.substr(1);
    return firstEnds || secondStarts ? first + second : first + '/' + second;
}

QVFskin& Skin() {
    static QVFskin* skin = new QVFskin;  // shared by windows that may outlive static destruction order
    return *skin;
}

SkinFolders CurrentSkinFolders() {
    std::lock_guard lock(foldersMutex());
    return folders();
}

// The lock's block ends before anything is loaded: the loaders ask CurrentSkinFolders, which takes
// the same mutex and would otherwise wait for itself.
void SelectSkin(const char* name, bool windowExists) {
    {
        std::lock_guard lock(foldersMutex());
        SkinFolders& f = folders();
        f.name = std::string(name ? name : kDefaultSkin).substr(0, kSkinNameMax);
        f.folder = JoinSkinPath(kSkinsFolder, f.name);
        f.defaultFolder = JoinSkinPath(kSkinsFolder, kDefaultSkin);
    }
    if (!windowExists) return;
    // The cache is keyed by the image spec alone, without the skin's folder, so pictures of the
    // former skin would still be found under the same names.
    ClearSkinImageCache();
    LoadSkinElements();
    LoadSkinFonts();
}

void LoadSkinElements() {
    QVFskin& s = Skin();
    // Loaded as optional, so a missing picture gives null and the one in the element folder is
    // taken instead.
    CBitmap* background = LoadSkinBitmap("BackGround", false, true);
    replace(s.elements[kSkinBackground], background ? background : loadElement("BackGround"));
    // Indexed by SkinElement, so the order must match the enum from kSkinPopupGround to
    // kSkinMarkerClock. Entry 0 is the background, loaded above.
    static constexpr const char* kSingles[] = {
        nullptr, "Popup_ground", "Popup_frame", "Popup_separator", "Scrollbar_container", "Scrollbar_up",
        "Scrollbar_down", "Scrollbar_left", "Scrollbar_right", "Scrollbar_handle_h", "Scrollbar_handle",
        "Error_ground", "Error_frame", "Info_ground", "Info_frame", "Confirm_ground", "Confirm_frame",
        "Button_lock", "Button_menu", "Button_clock"};
    for (int i = kSkinPopupGround; i <= kSkinMarkerClock; ++i) replace(s.elements[i], loadElement(kSingles[i]));
    CBitmap* keyboard = LoadSkinBitmap(elementName("Keyboard_ground"), false, true);
    // The fallback loads a second copy of the background rather than sharing the first, because
    // each slot deletes its own bitmap.
    replace(s.elements[kSkinKeyboardGround], keyboard ? keyboard : loadElement("BackGround"));

    char name[128];
    // States 1 and 2 show the same picture but get a copy each, since replace deletes every slot
    // separately.
    static constexpr const char* kButtonStates[5] = {"disabled", "enabled", "enabled", "pressed", "hilight"};
    for (int variant = 1; variant <= 2; ++variant)
        for (int state = 0; state < 5; ++state) {
            std::snprintf(name, sizeof name, "%s%d_%s", "Button", variant, kButtonStates[state]);
            // Five states per button: Button2 pressed is (0 + 2 - 1) * 5 + 3 = 8.
            replace(s.elements5[(kSkinButton1 + variant - 1) * 5 + state], loadElement(name));
        }
    static constexpr const char* kInputStates[2] = {"disabled", "enabled"};
    static constexpr const char* kFillStates[2] = {"empty", "filled"};
    for (int variant = 1; variant <= 2; ++variant)
        for (int state = 0; state < 2; ++state) {
            std::snprintf(name, sizeof name, "%s%d_%s", "InputField", variant, kInputStates[state]);
            replace(s.elements2[(kSkinInputField1 + variant - 1) * 2 + state], loadElement(name));
            std::snprintf(name, sizeof name, "%s%d_%s", "Rect", variant, kFillStates[state]);
            replace(s.frames[(kSkinRect1 + variant - 1) * 2 + state], loadElement(name));
        }
    for (int variant = 1; variant <= 3; ++variant)
        for (int state = 0; state < 2; ++state) {
            std::snprintf(name, sizeof name, "%s%d_%s", "Bevel", variant, kFillStates[state]);
            // The bevels follow the two input boxes in this table: Bevel3 filled is (2 + 3 - 1) *
            // 2 + 1 = 9, the last entry.
            replace(s.elements2[(kSkinBevel1 + variant - 1) * 2 + state], loadElement(name));
        }
    for (int colour = 0; colour < kLedColours; ++colour) {
        std::snprintf(name, sizeof name, "%s_led#%s", "Button", kLedColourTexts[colour]);
        replace(s.leds[colour], loadElement(name));
        std::snprintf(name, sizeof name, "%s_vled#%s", "Button", kLedColourTexts[colour]);
        replace(s.barLeds[colour], loadElement(name));
    }
    for (int size = 0; size < kRoundLedSizes; ++size)
        for (int colour = 0; colour < kRoundLedColours; ++colour) {
            // The size stands in brackets in the spec, so both sizes are scaled from the same
            // Led_Round picture.
            std::snprintf(name, sizeof name, "%s[%d,%d]#%s", "Led_Round", kRoundLedPixels[size], kRoundLedPixels[size],
                          kRoundLedColourTexts[colour]);
            replace(s.roundLeds[size][colour], loadElement(name));
        }

    // Edge masks: 8 left, 4 right, 2 top, 1 bottom.
    static constexpr SkinCursor kCursors[16] = {
        kCursorArrow,    kCursorSizeNS,   kCursorSizeNS,   kCursorArrow,  kCursorSizeWE,  kCursorSizeNWSE,
        kCursorSizeNESW, kCursorArrow,    kCursorSizeWE,   kCursorSizeNESW, kCursorSizeNWSE, kCursorArrow,
        kCursorArrow,    kCursorArrow,    kCursorArrow,    kCursorSizeAll};
    // Mask 10, left and top, gives kCursorSizeNWSE; 12, two opposite edges, keeps the arrow, and
    // 15, all four, gives kCursorSizeAll.
    std::memcpy(s.cursors, kCursors, sizeof kCursors);

    // The pages' layout overrides belong to the skin as its pictures do.
    for (QVFpage* page : QVFpage::Pages()) page->LoadLayout();
}

// Splits at the first two commas and looks the name up exactly, without trimming blanks:
// "BIG,Face,-24" gives kFontBig, "Face" and -24. The number ends at the first character that does
// not belong to it.
bool ParseFontLine(const char* line, int& font, std::string& face, int& height) {
    if (!line) return false;
    char text[kFontLineMax + 1];
    std::snprintf(text, sizeof text, "%s", line);
    text[std::strcspn(text, "\r\n")] = 0;
    char* fields[3] = {};
    char* rest = text;
    for (int i = 0; i < 3; ++i) {
        fields[i] = rest;
        char* comma = std::strchr(rest, ',');
        if (i < 2) {
            if (!comma) return false;
            *comma = 0;
            rest = comma + 1;
        }
    }
    for (const FontName& entry : kFontNames) {
        // font and face are written before the height is checked, so the outputs count only when
        // the result is true.
        if (std::strcmp(entry.name, fields[0]) == 0) {
            font = entry.font;
            face = fields[1];
            // A height beyond any screen (or beyond an int) is a broken line, not a font.
            long value = std::strtol(fields[2], nullptr, 10);
            if (value < -kFontHeightMax || value > kFontHeightMax) return false;
            height = static_cast<int>(value);
            return true;
        }
    }
    return false;
}

// The skin's font files are registered first, because the fonts made from the list afterwards name
// their faces.
void LoadSkinFonts() {
    QVFskin& s = Skin();
    SkinFolders f = CurrentSkinFolders();
    std::string fontsFolder = withFrameworkPath(JoinSkinPath(f.folder, kFontsFolder));
    std::error_code ec;
    // The error code keeps a missing folder from throwing: the loop is not entered and the list is
    // still read.
    for (std::filesystem::directory_iterator it(fontsFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (file.empty() || file[0] == '.' || it->is_directory(ec)) continue;
        AddFontResourceEx(it->path().string().c_str(), FR_PRIVATE, nullptr);
    }

    std::string listPath = withFrameworkPath(JoinSkinPath(f.folder, kFontList));
    if (FILE* in = std::fopen(listPath.c_str(), "r")) {
        // Room for 63 characters, the line end and the terminator. Of a line of 70 characters, 64
        // are read, the rest is skipped, and the cut below leaves 63.
        char line[kFontLineMax + 2];
        while (std::fgets(line, sizeof line, in)) {
            // A longer line is cut: the rest up to its end is skipped, never read as a line of its own.
            if (!std::strchr(line, '\n')) {
                int c;
                while ((c = std::fgetc(in)) != EOF && c != '\n') {
                }
            }
            line[kFontLineMax] = 0;
            int font = 0, height = 0;
            std::string face;
            if (!ParseFontLine(line, font, face, height)) continue;
            // The object is kept and only its face replaced: widgets of the page shown hold it.
            if (!s.fonts[font]) s.fonts[font] = new CFont;
            s.fonts[font]->DeleteObject();
            s.fonts[font]->CreateFont(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS,
                                      CLIP_CHARACTER_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, face.c_str());
            // Face and height must change together with the font: SkinFontAtHeight compares the
            // height and builds other sizes from the face.
            s.faces[font] = face;
            s.heights[font] = height;
        }
        std::fclose(in);
    }

    // Draw once with every font so that the first page does not pay for loading the faces.
    CDC scratch;
    CBitmap pixels;
    scratch.CreateCompatibleDC(nullptr);
    pixels.CreateBitmap(10, 10, 1, 32, nullptr);
    CBitmap* old = scratch.SelectObject(&pixels);
    for (CFont* font : s.fonts) {
        if (!font) continue;
        CFont* previous = scratch.SelectObject(font);
        RECT r{0, 0, 10, 10};
        scratch.DrawText("x", 1, &r, DT_SINGLELINE);
        scratch.SelectObject(previous);
    }
    // pixels is destroyed before scratch, so it must be out of the device context by then.
    scratch.SelectObject(old);
}

// Returns the skin's own font when the height is the listed one. Other sizes are kept by face and
// height, not by font number, so two fonts of one face share them and a new skin cannot get a
// former skin's face.
CFont* SkinFontAtHeight(int font, int height) {
    if (font < 0 || font >= kFontCount) return nullptr;
    QVFskin& s = Skin();
    if (!s.fonts[font] || s.faces[font].empty()) return nullptr;
    if (height == s.heights[font]) return s.fonts[font];
    // Kept for the process: widgets of a shown page may hold one, and a skin has few faces and sizes.
    static std::mutex mutex;
    static std::map<std::pair<std::string, int>, std::unique_ptr<CFont>> sized;
    std::lock_guard lock(mutex);
    std::unique_ptr<CFont>& slot = sized[{s.faces[font], height}];
    if (!slot) {
        slot = std::make_unique<CFont>();
        slot->CreateFont(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_CHARACTER_PRECIS,
                         ANTIALIASED_QUALITY, DEFAULT_PITCH, s.faces[font].c_str());
    }
    // A font that could not be made stays in the map, so later calls return null without trying
    // again.
    return slot->IsValid() ? slot.get() : nullptr;
}

// Any size but 13 gives the 17 pixel set. The bitmap stays the table's, and is null while no skin
// is loaded.
CBitmap* RoundLed(int size, int colour) {
    if (colour < 0 || colour >= kRoundLedColours) return nullptr;
    return Skin().roundLeds[size == 13 ? 1 : 0][colour];
}
