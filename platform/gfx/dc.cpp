// Device context: GDI's drawing calls on cairo image surfaces.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/gfx/gdi_internal.h"

// Selected objects are borrowed, so they must outlive their selection; clip is an owned copy. A
// null pen or brush means the stock one, a null font the default font, and a null clip no
// restriction. lock, changed and user are set by AttachSurface and stay null on a plain memory
// context.
struct CDC::State {
    bool created = false;
    CBitmap* bitmap = nullptr;
    CFont* font = nullptr;
    CPen* pen = nullptr;
    CBrush* brush = nullptr;
    COLORREF textColor = RGB(0, 0, 0);
    COLORREF bkColor = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    int stretchMode = BLACKONWHITE;
    cairo_region_t* clip = nullptr;
    POINT position;
    void (*lock)(bool) = nullptr;
    void (*changed)(void*) = nullptr;
    void* user = nullptr;

    ~State() {
        if (clip) cairo_region_destroy(clip);
    }
};

namespace {

// Stands in for a null pen in drawShape and Polyline, as GDI starts a context with a black pen and
// a white brush.
CPen& stockPen() {
    static CPen pen(PS_SOLID, 1, RGB(0, 0, 0));
    return pen;
}
CBrush& stockBrush() {
    static CBrush brush(RGB(255, 255, 255));
    return brush;
}

// Scales channels from 0..255 to 0..1. The source is fully opaque, since a COLORREF carries no
// alpha here.
void setColor(cairo_t* cr, COLORREF c) {
    cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// One drawing call on the selected surface: holds the window lock, applies the clip and
// reports the change when done.
class Paint {
public:
    // Without a surface cr_ stays null and no lock is taken, so callers must test the object
    // before using cr().
    explicit Paint(CDC::State& s) : s_(s) {
        cairo_surface_t* surface = gfx_detail::surfaceOf(s.bitmap);
        if (!surface) return;
        if (s_.lock) s_.lock(true);
        cr_ = cairo_create(surface);
        if (s.clip) {
            // The rectangles together form one clip path. An empty region adds no rectangle, and
            // clipping to an empty path blocks all drawing, unlike a null clip, which blocks
            // nothing.
            int n = cairo_region_num_rectangles(s.clip);
            for (int i = 0; i < n; ++i) {
                cairo_rectangle_int_t r;
                cairo_region_get_rectangle(s.clip, i, &r);
                cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
            }
            cairo_clip(cr_);
        }
        // Gives hard pixel edges as in GDI, instead of blended ones.
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    }
    // The order matters: the context is finished before the change is reported, and the report
    // goes out while the lock is still held, so changed runs inside the lock.
    ~Paint() {
        if (!cr_) return;
        cairo_destroy(cr_);
        if (s_.changed) s_.changed(s_.user);
        if (s_.lock) s_.lock(false);
    }
    Paint(const Paint&) = delete;
    Paint& operator=(const Paint&) = delete;
    explicit operator bool() const { return cr_ != nullptr; }
    cairo_t* cr() const { return cr_; }

private:
    CDC::State& s_;
    cairo_t* cr_ = nullptr;
};

// The part (sx, sy, sw, sh) of a source surface as a surface of its own, so that scaling never
// samples pixels outside it. A copy when source and target are the same surface.
cairo_surface_t* sourcePart(cairo_surface_t* src, cairo_surface_t* dst, int sx, int sy, int sw, int sh, bool opaque) {
    // The RGB24 copy has no alpha channel, so whatever the source's alpha byte holds is ignored
    // and its pixels count as opaque.
    if (src == dst || opaque) {
        cairo_surface_t* copy = cairo_image_surface_create(opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, sw, sh);
        cairo_t* c = cairo_create(copy);
        cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
        // The negative offset puts source pixel (sx, sy) at (0, 0) of the copy.
        cairo_set_source_surface(c, src, -sx, -sy);
        cairo_paint(c);
        cairo_destroy(c);
        return copy;
    }
    // This is a view on the source's own pixels, not a copy. The caller destroys the result in
    // either case.
    return cairo_surface_create_for_rectangle(src, sx, sy, sw, sh);
}

// Accepts a rectangle only if it lies wholly in the bitmap: with width 16, sx 12 and sw 4 pass,
// while sw 5 fails. BitBlt doesn't use this; it trims the rectangle instead.
bool insideSource(const CBitmap* bitmap, int sx, int sy, int sw, int sh) {
    return bitmap && bitmap->IsValid() && sw > 0 && sh > 0 && sx >= 0 && sy >= 0 && sx + sw <= bitmap->Width() &&
           sy + sh <= bitmap->Height();
}

// Strokes the current path and clears it. Dash settings stay on the context, which lasts for one
// Paint and so can't affect later calls.
void strokeWithPen(cairo_t* cr, const CPen& pen) {
    setColor(cr, pen.color);
    cairo_set_line_width(cr, pen.width);
    if (pen.style == PS_DOT) {
        const double dash[] = {1.0, 1.0};
        cairo_set_dash(cr, dash, 2, 0);
    } else if (pen.style == PS_DASH) {
        const double dash[] = {6.0, 2.0};
        cairo_set_dash(cr, dash, 2, 0);
    }
    cairo_stroke(cr);
}

void roundedPath(cairo_t* cr, double l, double t, double r, double b, double ew, double eh) {
    // ew and eh are full diameters of the corner ellipse, so they are halved, then capped at half
    // the box: ew 20 on a box 12 wide gives rx 6. Without a radius a plain rectangle is used, as
    // cairo can't scale by zero.
    double rx = std::min(ew / 2, (r - l) / 2), ry = std::min(eh / 2, (b - t) / 2);
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr, l, t, r - l, b - t);
        return;
    }
    cairo_new_sub_path(cr);
    // Adds a quarter of a unit circle stretched to rx by ry. Angles run clockwise because y points
    // down, so -M_PI / 2 starts at the top. cairo_arc joins its start to the previous point, which
    // is how the straight sides appear between corners.
    auto corner = [&](double cx, double cy, double a0) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, a0, a0 + M_PI / 2);
        // Undoes the scaling but keeps the path, so a later stroke has an even width.
        cairo_restore(cr);
    };
    corner(r - rx, t + ry, -M_PI / 2);
    corner(r - rx, b - ry, 0);
    corner(l + rx, b - ry, M_PI / 2);
    corner(l + rx, t + ry, M_PI);
    cairo_close_path(cr);
}

// ---- text ----

struct Line {
    std::string text;
    int width = 0;
};

// Measures the advance rather than the inked box, so trailing spaces count towards the width.
int textWidth(const CFont::Impl& font, const std::string& s) {
    if (s.empty()) return 0;
    cairo_text_extents_t e;
    cairo_scaled_font_text_extents(font.scaled, s.c_str(), &e);
    return static_cast<int>(std::lround(e.x_advance));
}

// Resolves markup before anything is measured. "&File" becomes "File" and "A && B" becomes "A &
// B"; with DT_NOPREFIX ampersands pass through untouched.
std::string prepareText(std::string_view text, UINT format) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&' && !(format & DT_NOPREFIX)) {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            }
            continue;
        }
        // A tab turns into a fixed run of spaces, whatever column it stands in.
        if (c == '\t') {
            out += (format & DT_EXPANDTABS) ? "        " : " ";
            continue;
        }
        // With '\r' dropped, "\r\n" counts as one line break.
        if (c == '\r') continue;
        if (c == '\n' && (format & DT_SINGLELINE)) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out;
}

// Words wrap at spaces when they pass the width; a word wider than the width keeps its own line.
std::vector<Line> layoutLines(const CFont::Impl& font, const std::string& text, UINT format, int width) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = (format & DT_SINGLELINE) ? std::string::npos : text.find('\n', start);
        std::string para = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if ((format & DT_WORDBREAK) && !(format & DT_SINGLELINE) && width > 0) {
            std::string current;
            std::size_t pos = 0;
            bool any = false;
            // The <= lets an empty last word through. That keeps a trailing space, and gives an
            // empty paragraph its blank line.
            while (pos <= para.size()) {
                std::size_t space = para.find(' ', pos);
                std::string word = para.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
                std::string candidate = current.empty() ? word : current + " " + word;
                // If "one two" fits but "one two three" doesn't, "one two" is stored and "three"
                // starts the next line; the space between them is dropped. The empty check stops
                // an overlong word from producing a blank line before it.
                if (!current.empty() && textWidth(font, candidate) > width) {
                    lines.push_back({current, textWidth(font, current)});
                    current = word;
                } else {
                    current = candidate;
                }
                any = true;
                if (space == std::string::npos) break;
                pos = space + 1;
            }
            if (any) lines.push_back({current, textWidth(font, current)});
        } else {
            lines.push_back({para, textWidth(font, para)});
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Shortens from the end until the text plus "..." fits. If the dots alone are too wide, they are
// kept anyway. The width is measured again because alignment relies on it.
void ellipsize(const CFont::Impl& font, Line& line, int width) {
    if (line.width <= width) return;
    std::string s = line.text;
    while (!s.empty()) {
        // Drop one UTF-8 character.
        std::size_t cut = s.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        // cut now stands on the character's first byte, so both bytes of C3 A9 go together and no
        // broken sequence is left.
        s.resize(cut);
        if (textWidth(font, s + "...") <= width) break;
    }
    line.text = s + "...";
    line.width = textWidth(font, line.text);
}

}  // namespace

CDC::CDC() : s_(std::make_unique<State>()) {}
CDC::~CDC() = default;

// The argument is ignored, as bitmaps here share one 32-bit format. Drawing has no effect until a
// bitmap is selected.
bool CDC::CreateCompatibleDC(CDC*) {
    s_->created = true;
    return true;
}

// A fresh State resets selections, colours, clip and callbacks at once, leaving the object
// reusable. Selected objects are merely let go, not destroyed.
bool CDC::DeleteDC() {
    bool was = s_->created;
    s_ = std::make_unique<State>();
    return was;
}

// Returns the previous selection so the caller can put it back; it is null if nothing was
// selected.
CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    CBitmap* old = s_->bitmap;
    s_->bitmap = bitmap;
    return old;
}
CFont* CDC::SelectObject(CFont* font) {
    CFont* old = s_->font;
    s_->font = font;
    return old;
}
CPen* CDC::SelectObject(CPen* pen) {
    CPen* old = s_->pen;
    s_->pen = pen;
    return old;
}
CBrush* CDC::SelectObject(CBrush* brush) {
    CBrush* old = s_->brush;
    s_->brush = brush;
    return old;
}
CBitmap* CDC::GetCurrentBitmap() const { return s_->bitmap; }
CFont* CDC::GetCurrentFont() const { return s_->font; }

COLORREF CDC::SetTextColor(COLORREF c) { return std::exchange(s_->textColor, c); }
COLORREF CDC::GetTextColor() const { return s_->textColor; }
COLORREF CDC::SetBkColor(COLORREF c) { return std::exchange(s_->bkColor, c); }
int CDC::SetBkMode(int mode) { return std::exchange(s_->bkMode, mode); }
int CDC::SetStretchBltMode(int mode) { return std::exchange(s_->stretchMode, mode); }

// Makes the context draw on a surface that others may use too. lockFn(true) and lockFn(false)
// bracket the pixel access, and changed(user) follows a drawing call; either function may be null.
void CDC::AttachSurface(CBitmap* surface, void (*lockFn)(bool), void (*changed)(void*), void* user) {
    s_->created = true;
    s_->bitmap = surface;
    s_->lock = lockFn;
    s_->changed = changed;
    s_->user = user;
}

bool CDC::BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD rop) {
    if (!src || rop != SRCCOPY || w <= 0 || h <= 0) return false;
    CBitmap* sb = src->s_->bitmap;
    if (!sb || !sb->IsValid()) return false;
    // GDI copies the part that lies inside the source; the rest of the target is left alone.
    int cx0 = std::max(sx, 0), cy0 = std::max(sy, 0);
    // With a source 10 wide, sx = -2 and w = 8, cx0 is 0 and cx1 is 6: columns 0 to 5 are copied
    // and land at x + 2.
    int cx1 = std::min(sx + w, sb->Width()), cy1 = std::min(sy + h, sb->Height());
    // Having nothing to copy counts as success, not as an error.
    if (cx1 <= cx0 || cy1 <= cy0) return true;
    // When source and target are the same context, Paint takes the lock itself. Two contexts that
    // share one lock function call it nested, so that function must allow nesting.
    if (src != this && src->s_->lock) src->s_->lock(true);
    bool ok = false;
    {
        // The inner block ends Paint, and with it the target's lock, before the source is
        // unlocked.
        Paint p(*s_);
        if (p) {
            cairo_surface_t* part = sourcePart(gfx_detail::surfaceOf(sb), gfx_detail::surfaceOf(s_->bitmap), cx0, cy0,
                                               cx1 - cx0, cy1 - cy0, false);
            // Replaces target pixels including their alpha, rather than blending over them.
            cairo_set_operator(p.cr(), CAIRO_OPERATOR_SOURCE);
            cairo_set_source_surface(p.cr(), part, x + (cx0 - sx), y + (cy0 - sy));
            cairo_rectangle(p.cr(), x + (cx0 - sx), y + (cy0 - sy), cx1 - cx0, cy1 - cy0);
            cairo_fill(p.cr());
            // Drops just this reference; the context keeps its source alive until Paint ends.
            cairo_surface_destroy(part);
            ok = true;
        }
    }
    if (src != this && src->s_->lock) src->s_->lock(false);
    return ok;
}

namespace {

// Sets the scaled part as the context's source and draws nothing; the caller adds the target
// rectangle and paints it.
void paintScaled(cairo_t* cr, cairo_surface_t* part, int x, int y, int w, int h, int sw, int sh, cairo_filter_t filter) {
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(part);
    cairo_matrix_t m;
    // pattern space = (device - (x, y)) * (sw / w, sh / h)
    cairo_matrix_init(&m, static_cast<double>(sw) / w, 0, 0, static_cast<double>(sh) / h,
                      -x * static_cast<double>(sw) / w, -y * static_cast<double>(sh) / h);
    // The matrix leads from target to source. With x 10, w 200 and sw 100, target 10 maps to 0 and
    // target 210 to 100.
    cairo_pattern_set_matrix(pattern, &m);
    // Repeats the border pixels, so smoothing at the edge doesn't mix in transparency.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    // At equal size no smoothing is wanted, so pixels are carried over exactly.
    cairo_pattern_set_filter(pattern, (sw == w && sh == h) ? CAIRO_FILTER_NEAREST : filter);
    cairo_set_source(cr, pattern);
    cairo_pattern_destroy(pattern);
}

}  // namespace

bool CDC::StretchBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, DWORD rop) {
    if (!src || rop != SRCCOPY || w <= 0 || h <= 0) return false;
    CBitmap* sb = src->s_->bitmap;
    // Unlike BitBlt, a source rectangle reaching outside the bitmap is refused, because trimming
    // it would change the scale.
    if (!insideSource(sb, sx, sy, sw, sh)) return false;
    if (src != this && src->s_->lock) src->s_->lock(true);
    bool ok = false;
    {
        Paint p(*s_);
        if (p) {
            cairo_surface_t* part =
                sourcePart(gfx_detail::surfaceOf(sb), gfx_detail::surfaceOf(s_->bitmap), sx, sy, sw, sh, false);
            cairo_set_operator(p.cr(), CAIRO_OPERATOR_SOURCE);
            // HALFTONE asks for smoothing; the other modes pick the nearest source pixel.
            paintScaled(p.cr(), part, x, y, w, h, sw, sh,
                        s_->stretchMode == HALFTONE ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
            cairo_rectangle(p.cr(), x, y, w, h);
            cairo_fill(p.cr());
            cairo_surface_destroy(part);
            ok = true;
        }
    }
    if (src != this && src->s_->lock) src->s_->lock(false);
    return ok;
}

bool CDC::AlphaBlend(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, BLENDFUNCTION blend) {
    if (!src || w <= 0 || h <= 0 || blend.BlendOp != AC_SRC_OVER) return false;
    CBitmap* sb = src->s_->bitmap;
    if (!insideSource(sb, sx, sy, sw, sh)) return false;
    if (src != this && src->s_->lock) src->s_->lock(true);
    bool ok = false;
    {
        Paint p(*s_);
        if (p) {
            // Without AC_SRC_ALPHA the source's alpha byte must not count, so sourcePart is asked
            // for an opaque copy. With it, colours have to be premultiplied by alpha, which both
            // GDI and cairo's ARGB32 expect.
            bool perPixel = (blend.AlphaFormat & AC_SRC_ALPHA) != 0;
            cairo_surface_t* part =
                sourcePart(gfx_detail::surfaceOf(sb), gfx_detail::surfaceOf(s_->bitmap), sx, sy, sw, sh, !perPixel);
            cairo_set_operator(p.cr(), CAIRO_OPERATOR_OVER);
            paintScaled(p.cr(), part, x, y, w, h, sw, sh, CAIRO_FILTER_GOOD);
            cairo_rectangle(p.cr(), x, y, w, h);
            // cairo's fill takes no alpha argument, so the target rectangle becomes a clip and the
            // whole clip is painted.
            cairo_clip(p.cr());
            // The constant alpha multiplies with the pixel's own: 255 leaves it as it is, and 51
            // scales it to a fifth.
            cairo_paint_with_alpha(p.cr(), blend.SourceConstantAlpha / 255.0);
            cairo_surface_destroy(part);
            ok = true;
        }
    }
    if (src != this && src->s_->lock) src->s_->lock(false);
    return ok;
}

void CDC::FillSolidRect(int x, int y, int w, int h, COLORREF color) {
    Paint p(*s_);
    if (!p || w <= 0 || h <= 0) return;
    // Overwrites the alpha as well, so the filled area ends up fully opaque.
    cairo_set_operator(p.cr(), CAIRO_OPERATOR_SOURCE);
    setColor(p.cr(), color);
    cairo_rectangle(p.cr(), x, y, w, h);
    cairo_fill(p.cr());
}

// Uses the brush passed in, not the selected one. Right and bottom are exclusive: 0 to 10 fills
// columns 0 to 9.
void CDC::FillRect(const RECT* rect, CBrush* brush) {
    if (!rect || !brush || !brush->valid) return;
    FillSolidRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, brush->color);
}

void CDC::FrameRect(const RECT* rect, CBrush* brush) {
    if (!rect || !brush || !brush->valid) return;
    int w = rect->right - rect->left, h = rect->bottom - rect->top;
    if (w <= 0 || h <= 0) return;
    // The four sides lie inside the rectangle, hence the - 1 at the exclusive bottom and right.
    // They are separate fills, so an attached surface is locked and reported once per side.
    FillSolidRect(rect->left, rect->top, w, 1, brush->color);
    FillSolidRect(rect->left, rect->bottom - 1, w, 1, brush->color);
    FillSolidRect(rect->left, rect->top, 1, h, brush->color);
    FillSolidRect(rect->right - 1, rect->top, 1, h, brush->color);
}

namespace {

// GDI shapes: the brush fills the inside, the pen outlines it within (left, top)-(right, bottom).
template <typename PathFn>
bool drawShape(CDC::State& s, Paint& p, int left, int top, int right, int bottom, PathFn path) {
    // The caller creates the Paint and keeps it for both the fill and the outline, so they share
    // one lock and one change report.
    if (!p || right <= left || bottom <= top) return false;
    CBrush& brush = s.brush ? *s.brush : stockBrush();
    CPen& pen = s.pen ? *s.pen : stockPen();
    cairo_t* cr = p.cr();
    if (brush.valid) {
        // The inside is filled first so the outline lies on top. Filling clears the path, which is
        // why it is built again for the pen.
        path(cr, left, top, right, bottom);
        setColor(cr, brush.color);
        cairo_fill(cr);
    }
    if (pen.valid && pen.style != PS_NULL) {
        // A stroke is centred on its path, so moving the path in by half the pen keeps the outline
        // in the box: with pen width 3 and box 0 to 10, the path runs from 1.5 to 8.5.
        double inset = pen.width / 2.0;
        path(cr, left + inset, top + inset, right - inset, bottom - inset);
        strokeWithPen(cr, pen);
    }
    return true;
}

}  // namespace

bool CDC::Rectangle(int left, int top, int right, int bottom) {
    Paint p(*s_);
    return drawShape(*s_, p, left, top, right, bottom, [](cairo_t* cr, double l, double t, double r, double b) {
        cairo_rectangle(cr, l, t, r - l, b - t);
    });
}

bool CDC::RoundRect(int left, int top, int right, int bottom, int ew, int eh) {
    Paint p(*s_);
    // drawShape passes on just the box, so the corner size travels in the capture.
    return drawShape(*s_, p, left, top, right, bottom, [ew, eh](cairo_t* cr, double l, double t, double r, double b) {
        roundedPath(cr, l, t, r, b, ew, eh);
    });
}

bool CDC::Ellipse(int left, int top, int right, int bottom) {
    Paint p(*s_);
    return drawShape(*s_, p, left, top, right, bottom, [](cairo_t* cr, double l, double t, double r, double b) {
        cairo_save(cr);
        cairo_translate(cr, (l + r) / 2, (t + b) / 2);
        cairo_scale(cr, (r - l) / 2, (b - t) / 2);
        cairo_new_sub_path(cr);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        // The unit circle is scaled only while the path is built; stroking under that scale would
        // make the outline uneven on a box that isn't square.
        cairo_restore(cr);
    });
}

// Moves without drawing and returns the position held before.
POINT CDC::MoveTo(int x, int y) { return std::exchange(s_->position, POINT{x, y}); }

bool CDC::LineTo(int x, int y) {
    POINT from = s_->position;
    POINT pts[2] = {from, {x, y}};
    bool ok = Polyline(pts, 2);
    // The position advances even if nothing could be drawn, so a chain of LineTo calls keeps its
    // shape.
    s_->position = {x, y};
    return ok;
}

bool CDC::Polyline(const POINT* points, int count) {
    if (!points || count < 2) return false;
    CPen& pen = s_->pen ? *s_->pen : stockPen();
    // Drawing with a null pen succeeds without taking the lock or reporting a change.
    if (!pen.valid || pen.style == PS_NULL) return true;
    Paint p(*s_);
    if (!p) return false;
    cairo_t* cr = p.cr();
    // Pixel centres, so that a one-pixel line covers exactly the pixels it passes.
    cairo_move_to(cr, points[0].x + 0.5, points[0].y + 0.5);
    for (int i = 1; i < count; ++i) cairo_line_to(cr, points[i].x + 0.5, points[i].y + 0.5);
    // Square caps extend half the pen width past each end. A solid one-pixel line from 2 to 5 thus
    // covers pixels 2 to 5 in full, end pixel included.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    strokeWithPen(cr, pen);
    return true;
}

// Returns 0 outside the bitmap or without one, which looks the same as a fully transparent black
// pixel.
std::uint32_t CDC::GetPixelArgb(int x, int y) const {
    CBitmap* b = s_->bitmap;
    if (!b || !b->IsValid() || x < 0 || y < 0 || x >= b->Width() || y >= b->Height()) return 0;
    if (s_->lock) s_->lock(true);
    // Bits() points to 32-bit pixels, so Stride() has to count pixels here, not bytes.
    std::uint32_t v = b->Bits()[static_cast<std::size_t>(y) * b->Stride() + x];
    if (s_->lock) s_->lock(false);
    return v;
}

COLORREF CDC::GetPixel(int x, int y) const {
    std::uint32_t v = GetPixelArgb(x, y);
    // The surface word has red in bits 16 to 23 while a COLORREF has it lowest, so the channels
    // are repacked: 0xFF102030 becomes RGB(0x10, 0x20, 0x30).
    return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

int CDC::DrawText(const wchar_t* text, int count, RECT* rect, UINT format) {
    if (!text) return 0;
    std::wstring_view view = count < 0 ? std::wstring_view(text) : std::wstring_view(text, count);
    std::string utf8 = WideToUtf8(view);
    // The count passed on is in UTF-8 bytes, which can exceed the number of wide characters.
    return DrawText(utf8.c_str(), static_cast<int>(utf8.size()), rect, format);
}

// Cleans the text, splits it into lines, shortens them if asked, then either measures or paints. A
// negative count means the text ends at its terminator.
int CDC::DrawText(const char* text, int count, RECT* rect, UINT format) {
    if (!text || !rect) return 0;
    const auto& fontPtr = (s_->font && s_->font->impl()) ? s_->font->impl() : gfx_detail::defaultFont();
    if (!fontPtr) return 0;
    const CFont::Impl& font = *fontPtr;
    std::string_view view = count < 0 ? std::string_view(text) : std::string_view(text, count);
    std::string prepared = prepareText(view, format);
    int width = rect->right - rect->left, height = rect->bottom - rect->top;
    std::vector<Line> lines = layoutLines(font, prepared, format, width);
    // Shortening comes before measuring, so DT_CALCRECT reports the width of the text as it would
    // be drawn.
    if (format & DT_END_ELLIPSIS)
        for (Line& line : lines) ellipsize(font, line, width);
    int lineHeight = font.ascent + font.descent;
    int total = lineHeight * static_cast<int>(lines.size());

    // Measuring returns before a Paint exists, so it needs no bitmap and takes no lock. The
    // rectangle's left and top stay put.
    if (format & DT_CALCRECT) {
        int widest = 0;
        for (const Line& line : lines) widest = std::max(widest, line.width);
        rect->right = rect->left + widest;
        rect->bottom = rect->top + total;
        return total;
    }

    int y = rect->top;
    // Vertical alignment applies to single-line text alone: height 40 with a line height of 16
    // starts 12 below the top.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) y = rect->top + (height - lineHeight) / 2;
        else if (format & DT_BOTTOM) y = rect->bottom - lineHeight;
    }

    Paint p(*s_);
    if (!p) return 0;
    cairo_t* cr = p.cr();
    if (!(format & DT_NOCLIP)) {
        cairo_rectangle(cr, rect->left, rect->top, width, height);
        // Narrows the clip Paint has already set, so text stays within both the rectangle and the
        // context's region.
        cairo_clip(cr);
    }
    cairo_set_scaled_font(cr, font.scaled);
    for (const Line& line : lines) {
        int x = rect->left;
        if (format & DT_CENTER) x = rect->left + (width - line.width) / 2;
        else if (format & DT_RIGHT) x = rect->right - line.width;
        // OPAQUE fills the box behind this line's text, not the whole rectangle.
        if (s_->bkMode == OPAQUE && line.width > 0) {
            setColor(cr, s_->bkColor);
            cairo_rectangle(cr, x, y, line.width, lineHeight);
            cairo_fill(cr);
        }
        // Has to be set per line, since the background fill changes the context's colour.
        setColor(cr, s_->textColor);
        // cairo places text by its baseline, which lies one ascent below the top of the line.
        cairo_move_to(cr, x, y + font.ascent);
        cairo_show_text(cr, line.text.c_str());
        if (font.underline && line.width > 0) {
            // The underline starts a pixel below the baseline and grows with the font: line height
            // 28 gives 2 pixels, and small fonts get at least 1.
            cairo_rectangle(cr, x, y + font.ascent + 1, line.width, std::max(1, lineHeight / 14));
            cairo_fill(cr);
        }
        y += lineHeight;
    }
    // Counts from the rectangle's top to the bottom of the text: height 40 and line height 16
    // return 12 + 16 = 28.
    if (format & DT_VCENTER && format & DT_SINGLELINE) return (height - lineHeight) / 2 + lineHeight;
    return total;
}

// Measures the text as given, as a single line: ampersands, tabs and line breaks get none of
// DrawText's treatment. Empty text has width 0 but still the font's height.
CSize CDC::GetTextExtent(const char* text, int count) const {
    const auto& fontPtr = (s_->font && s_->font->impl()) ? s_->font->impl() : gfx_detail::defaultFont();
    if (!text || !fontPtr) return {0, 0};
    std::string s(count < 0 ? std::string_view(text) : std::string_view(text, count));
    return {textWidth(*fontPtr, s), fontPtr->ascent + fontPtr->descent};
}

CSize CDC::GetTextExtent(const wchar_t* text, int count) const {
    if (!text) return {0, 0};
    std::string utf8 = WideToUtf8(count < 0 ? std::wstring_view(text) : std::wstring_view(text, count));
    return GetTextExtent(utf8.c_str(), static_cast<int>(utf8.size()));
}

bool CDC::GetTextMetrics(TEXTMETRIC* tm) const {
    const auto& fontPtr = (s_->font && s_->font->impl()) ? s_->font->impl() : gfx_detail::defaultFont();
    if (!tm || !fontPtr) return false;
    tm->tmAscent = fontPtr->ascent;
    tm->tmDescent = fontPtr->descent;
    tm->tmHeight = fontPtr->ascent + fontPtr->descent;
    tm->tmWeight = fontPtr->weight;
    // The widths of "x" and "W" serve as estimates for the average and the widest character.
    tm->tmAveCharWidth = textWidth(*fontPtr, "x");
    tm->tmMaxCharWidth = textWidth(*fontPtr, "W");
    return true;
}

// A null or invalid region removes the clip. Otherwise the region is copied, so the caller may
// change or delete its own afterwards.
int CDC::SelectClipRgn(CRgn* region) {
    if (s_->clip) cairo_region_destroy(s_->clip);
    s_->clip = nullptr;
    if (!region || !region->IsValid()) return SIMPLEREGION;
    s_->clip = cairo_region_copy(static_cast<cairo_region_t*>(region->Region()));
    return cairo_region_num_rectangles(s_->clip) <= 1 ? SIMPLEREGION : COMPLEXREGION;
}

int CDC::ExtSelectClipRgn(CRgn* region, int mode) {
    if (mode == RGN_COPY) return SelectClipRgn(region);
    if (!region || !region->IsValid()) return RGN_ERROR;
    // Without a clip the whole surface is the region combined with.
    if (!s_->clip) {
        CBitmap* b = s_->bitmap;
        // With no bitmap selected the starting region is empty.
        cairo_rectangle_int_t all{0, 0, b ? b->Width() : 0, b ? b->Height() : 0};
        s_->clip = cairo_region_create_rectangle(&all);
    }
    auto* other = static_cast<cairo_region_t*>(region->Region());
    switch (mode) {
        case RGN_AND: cairo_region_intersect(s_->clip, other); break;
        case RGN_OR: cairo_region_union(s_->clip, other); break;
        case RGN_XOR: cairo_region_xor(s_->clip, other); break;
        case RGN_DIFF: cairo_region_subtract(s_->clip, other); break;
        default: return RGN_ERROR;
    }
    int n = cairo_region_num_rectangles(s_->clip);
    // An empty result stays selected as the clip and blocks all drawing until the clip is replaced
    // or removed.
    return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// Takes each wchar_t as one code point and writes one to four bytes: 0x20AC becomes E2 82 AC.
// Values from 0x110000 up are skipped.
std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    for (wchar_t wc : text) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes follow; -1 marks a byte that can't start a character.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // Also catches a sequence cut off by the end: E2 as the last of 3 bytes gives 2 + 2 >= 3.
        // One byte becomes '?' and decoding resumes at the next. For plain ASCII the added 1 keeps
        // the test false.
        if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
            out += L'?';
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra bytes. E2
        // 82 AC goes from 0x2 to 0x82 to 0x20AC.
        std::uint32_t v = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += static_cast<wchar_t>(v);
        i += extra + 1;
    }
    return out;
}
