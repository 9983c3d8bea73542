// Fonts: one private fontconfig set (the system's Liberation faces plus the files the skin adds),
// faces opened with FreeType and drawn through cairo with grey-scale antialiasing, so that a
// picture does not depend on the desktop's font settings.
#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <mutex>

#include "platform/gfx/gdi_internal.h"

namespace {

constexpr const char* kSystemFontDirs[] = {"/usr/share/fonts/truetype/liberation2", "/usr/share/fonts/truetype/liberation"};

// The faces the design names, mapped to their metric-compatible free counterparts.
constexpr const char* kFontConfig = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="same"><family>Arial</family><prefer><family>Liberation Sans</family></prefer></alias>
  <alias binding="same"><family>Helvetica</family><prefer><family>Liberation Sans</family></prefer></alias>
  <alias binding="same"><family>sans-serif</family><prefer><family>Liberation Sans</family></prefer></alias>
  <alias binding="same"><family>Times New Roman</family><prefer><family>Liberation Serif</family></prefer></alias>
  <alias binding="same"><family>Courier New</family><prefer><family>Liberation Mono</family></prefer></alias>
  <alias binding="same"><family>monospace</family><prefer><family>Liberation Mono</family></prefer></alias>
</fontconfig>
)";

// mutex guards both members: the config grows in AddFontResourceEx, and FreeType needs opening and
// closing faces of one library to be serialised.
struct FontSet {
    std::mutex mutex;
    FcConfig* config = nullptr;
    FT_Library library = nullptr;
};

// Built on the first call, which C++ makes thread-safe for a local static. Nothing deletes the
// set, so a face released during program exit, such as the one behind defaultFont, still finds its
// mutex and library.
FontSet& fontSet() {
    static FontSet* set = [] {
        auto* s = new FontSet;
        FcInit();
        s->config = FcConfigCreate();
        FcConfigParseAndLoadFromMemory(s->config, reinterpret_cast<const FcChar8*>(kFontConfig), FcTrue);
        // File by file: adding a folder would try to write a fontconfig cache.
        std::error_code ec;
        // The error_code form turns a missing folder into an empty range, so a system with just
        // one of the two still loads its faces.
        for (const char* dir : kSystemFontDirs)
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
                FcConfigAppFontAddFile(s->config, reinterpret_cast<const FcChar8*>(entry.path().c_str()));
        FT_Init_FreeType(&s->library);
        return s;
    }();
    return *set;
}

// cairo tells user data apart by the address of the key; its contents are not used.
const cairo_user_data_key_t kFaceKey{};

// cairo calls this when the last reference to a font face goes, which its own caches can delay
// past ~Impl. It takes the set's mutex, which is not recursive, so dropping a cairo font while
// holding that mutex would deadlock.
void releaseFace(void* face) {
    std::lock_guard lock(fontSet().mutex);
    FT_Done_Face(static_cast<FT_Face>(face));
}

}  // namespace

// The FT_Face is not closed here: it hangs on the cairo face as user data and goes through
// releaseFace. Both pointers may be null when makeFont gave up early.
CFont::Impl::~Impl() {
    if (scaled) cairo_scaled_font_destroy(scaled);
    if (face) cairo_font_face_destroy(face);
}

namespace gfx_detail {

// Finds and opens the file under the lock, then builds the cairo objects outside it. The result is
// null when no file is matched or opened, or when cairo rejects the scaled font.
std::shared_ptr<CFont::Impl> makeFont(int height, int weight, bool italic, bool underline, const char* faceName,
                                     bool antialias) {
    FontSet& set = fontSet();
    std::string file;
    int index = 0;
    bool syntheticBold = false;
    FT_Face ft = nullptr;
    {
        std::lock_guard lock(set.mutex);
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY,
                           reinterpret_cast<const FcChar8*>(faceName && *faceName ? faceName : "Liberation Sans"));
        // Weights collapse to two: 600 and above ask for bold, 599 and below for regular.
        FcPatternAddInteger(pattern, FC_WEIGHT, weight >= 600 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        // FcFontMatch expects both substitutions done first; this one applies the aliases above,
        // turning Arial into Liberation Sans.
        FcConfigSubstitute(set.config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result;
        FcPattern* match = FcFontMatch(set.config, pattern, &result);
        FcPatternDestroy(pattern);
        if (match) {
            FcChar8* path = nullptr;
            int matchedWeight = FC_WEIGHT_REGULAR;
            // path points into match, so it is copied to file before match is destroyed.
            if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) file = reinterpret_cast<char*>(path);
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            FcPatternGetInteger(match, FC_WEIGHT, 0, &matchedWeight);
            // fontconfig returns the nearest face, not an exact one. Asking for 700 and getting a
            // regular face sets the flag; getting a bold one leaves it clear, so strokes are not
            // thickened twice.
            syntheticBold = weight >= 600 && matchedWeight < FC_WEIGHT_DEMIBOLD;
            FcPatternDestroy(match);
        }
        if (file.empty() || FT_New_Face(set.library, file.c_str(), index, &ft) != 0) {
            std::fprintf(stderr, "gfx: no font file for \"%s\"\n", faceName ? faceName : "");
            return nullptr;
        }
    }

    auto font = std::make_shared<CFont::Impl>();
    font->weight = weight;
    font->underline = underline;
    font->face = cairo_ft_font_face_create_for_ft_face(ft, 0);
    // cairo does not own a face handed to it, so this ties the FT_Face to the life of the cairo
    // face.
    cairo_font_face_set_user_data(font->face, &kFaceKey, ft, releaseFace);
    if (syntheticBold) cairo_ft_font_face_set_synthesize(font->face, CAIRO_FT_SYNTHESIZE_BOLD);

    // GDI sizes: a negative height is the em size, a positive one the cell (win ascent + descent).
    double unitsPerEm = ft->units_per_EM ? ft->units_per_EM : 2048;
    double ascentUnits = ft->ascender, descentUnits = -ft->descender;
    // A font without an OS/2 table, or with a zero win ascent, keeps the ascender and descender
    // read above.
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2)); os2 && os2->usWinAscent) {
        ascentUnits = os2->usWinAscent;
        descentUnits = os2->usWinDescent;
    }
    // With 2048 units per em and a win cell of 1854 + 434 units, height 16 gives an em of 16 *
    // 2048 / 2288 = 14.32, then ascent 13 and descent 3. Height -13 gives em 13, ascent 12 and
    // descent 3. Height 0 means an em of 12.
    double em = height < 0 ? -height : height > 0 ? height * unitsPerEm / (ascentUnits + descentUnits) : 12.0;
    font->ascent = static_cast<int>(std::lround(em * ascentUnits / unitsPerEm));
    font->descent = static_cast<int>(std::lround(em * descentUnits / unitsPerEm));

    cairo_matrix_t size, ctm;
    cairo_matrix_init_scale(&size, em, em);
    cairo_matrix_init_identity(&ctm);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    // Outlines stay unhinted while metrics are rounded to whole pixels, so advances are integers.
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    font->scaled = cairo_scaled_font_create(font->face, &size, &ctm, options);
    cairo_font_options_destroy(options);
    // cairo reports failure through an error object, not a null pointer. Returning here destroys
    // font and may run releaseFace, which works because the lock's block has already ended.
    if (cairo_scaled_font_status(font->scaled) != CAIRO_STATUS_SUCCESS) return nullptr;
    return font;
}

const std::shared_ptr<CFont::Impl>& defaultFont() {
    static const std::shared_ptr<CFont::Impl> font = makeFont(-13, FW_NORMAL, false, false, "Liberation Sans");
    return font;
}

}  // namespace gfx_detail

CFont::CFont() = default;
CFont::~CFont() = default;

// The unnamed parameters are ignored. Any earlier font is replaced even when makeFont fails,
// though other holders of the shared Impl keep theirs.
bool CFont::CreateFont(int height, int, int, int, int weight, BYTE italic, BYTE underline, BYTE, BYTE, BYTE, BYTE,
                       BYTE quality, BYTE, const char* faceName) {
    impl_ = gfx_detail::makeFont(height, weight, italic != 0, underline != 0, faceName,
                                 quality != NONANTIALIASED_QUALITY);
    return impl_ != nullptr;
}

bool CFont::DeleteObject() {
    bool had = impl_ != nullptr;
    impl_.reset();
    return had;
}

int AddFontResourceEx(const char* path, DWORD, void*) {
    FontSet& set = fontSet();
    std::lock_guard lock(set.mutex);
    FcFontSet* before = FcConfigGetFonts(set.config, FcSetApplication);
    // The count is copied before the add, since both queries can return the same set, grown in
    // place. The difference counts faces, not files: a collection holding four faces yields 4.
    int count = before ? before->nfont : 0;
    if (!path || !FcConfigAppFontAddFile(set.config, reinterpret_cast<const FcChar8*>(path))) return 0;
    FcFontSet* after = FcConfigGetFonts(set.config, FcSetApplication);
    return after ? after->nfont - count : 0;
}
