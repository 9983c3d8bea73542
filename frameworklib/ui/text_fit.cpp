#include "frameworklib/ui/text_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "frameworklib/ui/skin.h"

namespace {

// A text may first lose a quarter of its size on one line; only then does it take two lines, and then smaller
// sizes again, so that a caption keeps the look of its neighbours as far as it can.
constexpr double kOneLineShrink = 0.75;

struct Layout {
    CFont* font = nullptr;
    std::vector<std::wstring> lines;
    std::vector<int> widths;
    int lineHeight = 0;
    int width = 0;
};

// The skin font number of a font object; -1 for a font that is none of the skin's.
int skinFontOf(CFont* font) {
    if (!font) return -1;
    const QVFskin& skin = Skin();
    for (int i = 0; i < kFontCount; ++i)
        if (skin.fonts[i] == font) return i;
    return -1;
}

std::vector<std::wstring> splitLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(L'\n', start);
        lines.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return lines;
}

int widthOf(CDC& dc, const std::wstring& s) { return s.empty() ? 0 : dc.GetTextExtent(s.c_str(), -1).cx; }

void measure(CDC& dc, Layout& layout) {
    layout.widths.clear();
    layout.width = 0;
    for (const std::wstring& line : layout.lines) {
        layout.widths.push_back(widthOf(dc, line));
        layout.width = std::max(layout.width, layout.widths.back());
    }
    layout.lineHeight = dc.GetTextExtent(L"x", 1).cy;
}

// The text's own lines in the DC's font.
Layout given(CDC& dc, CFont* font, const std::vector<std::wstring>& lines) {
    Layout layout;
    layout.font = font;
    layout.lines = lines;
    measure(dc, layout);
    return layout;
}

// One line broken in two at the space that leaves the narrower block; false without a space.
bool wrapped(CDC& dc, CFont* font, const std::wstring& line, Layout& out) {
    bool found = false;
    for (std::size_t pos = line.find(L' '); pos != std::wstring::npos; pos = line.find(L' ', pos + 1)) {
        Layout candidate;
        candidate.font = font;
        candidate.lines = {line.substr(0, pos), line.substr(pos + 1)};
        measure(dc, candidate);
        if (!found || candidate.width < out.width) out = std::move(candidate);
        found = true;
    }
    return found;
}

bool fits(const Layout& layout, int width, int height) {
    return layout.width <= width && layout.lineHeight * static_cast<int>(layout.lines.size()) <= height;
}

// The layout the text takes in a place of that size, starting from the DC's current font.
Layout choose(CDC& dc, const std::wstring& text, int width, int height, int limitHeight, bool twoLines) {
    CFont* base = dc.GetCurrentFont();
    const std::vector<std::wstring> lines = splitLines(text);
    const bool single = lines.size() == 1;
    Layout first = given(dc, base, lines);
    // A single line may stand taller than its place as long as it stays inside the control.
    const bool firstFits =
        first.width <= width && (single ? first.lineHeight <= std::max(height, limitHeight) : fits(first, width, height));
    if (firstFits) return first;

    const int index = skinFontOf(base);
    const int baseHeight = index >= 0 ? Skin().heights[index] : 0;
    const int sign = baseHeight < 0 ? -1 : 1;
    const int baseSize = std::abs(baseHeight);
    std::vector<std::pair<int, bool>> tries;  // size, wrapped
    if (baseSize > 0) {
        const int shrunk = std::max(kSmallestTextEm, static_cast<int>(std::ceil(baseSize * kOneLineShrink)));
        for (int size = baseSize - 1; size >= shrunk; --size) tries.push_back({size, false});
        if (single && twoLines)
            for (int size = baseSize; size >= kSmallestTextEm; --size) tries.push_back({size, true});
        for (int size = shrunk - 1; size >= kSmallestTextEm; --size) tries.push_back({size, false});
    } else if (single && twoLines) {
        tries.push_back({0, true});
    }

    Layout last = first;
    for (const auto& [size, wrap] : tries) {
        CFont* font = size > 0 ? SkinFontAtHeight(index, sign * size) : base;
        if (!font) continue;
        dc.SelectObject(font);
        Layout candidate;
        if (wrap) {
            if (!wrapped(dc, font, lines.front(), candidate) || !fits(candidate, width, height)) continue;
            return candidate;
        }
        candidate = given(dc, font, lines);
        const int allowed = single ? std::max(height, limitHeight) : height;
        if (candidate.width <= width && candidate.lineHeight * static_cast<int>(candidate.lines.size()) <= allowed)
            return candidate;
        last = std::move(candidate);
    }
    // Nothing fits: the smallest size shows the most of it.
    return last;
}

}  // namespace

DrawnText DrawTextWhole(CDC& dc, const std::wstring& text, const TextPlace& place) {
    DrawnText drawn;
    if (text.empty()) return drawn;
    CFont* previous = dc.GetCurrentFont();
    std::wstring flat = text;
    if (place.format & DT_SINGLELINE) std::replace(flat.begin(), flat.end(), L'\n', L' ');
    const RECT& r = place.rect;
    const int width = r.right - r.left, height = r.bottom - r.top;
    const int limitHeight = place.limit.bottom - place.limit.top;
    Layout layout = choose(dc, flat, width, height, limitHeight, place.twoLines);
    dc.SelectObject(layout.font);

    const int block = layout.lineHeight * static_cast<int>(layout.lines.size());
    int top = r.top;
    if (place.format & DT_VCENTER)
        top = r.top + (height - block) / 2;
    else if (place.format & DT_BOTTOM)
        top = r.bottom - block;
    // A block taller than its place stays inside the control.
    const int placed = top;
    if (top + block > place.limit.bottom) top = place.limit.bottom - block;
    if (top < place.limit.top) top = place.limit.top;
    // A text drawn as it was given is clipped as a plain draw of it would be: one line at its place's edges, several
    // at their block's; one made to fit may reach down to where its block ends.
    const bool asGiven = layout.font == previous && top == placed && layout.lines.size() == splitLines(flat).size();
    const int clipBottom = !asGiven ? std::max(r.bottom, top + block) : layout.lines.size() == 1 ? r.bottom : top + block;

    const UINT horizontal = place.format & (DT_CENTER | DT_RIGHT);
    drawn.extent = RECT{r.right, top, r.left, top + block};
    for (std::size_t k = 0; k < layout.lines.size(); ++k) {
        std::wstring line = layout.lines[k];
        int lineWidth = layout.widths[k];
        UINT format = DT_SINGLELINE | DT_TOP | DT_NOPREFIX | horizontal;
        if (lineWidth > width) {
            drawn.cut = true;
            if (place.format & DT_END_ELLIPSIS) format |= DT_END_ELLIPSIS;
        }
        int x = r.left;
        if (horizontal & DT_CENTER)
            x = r.left + (width - lineWidth) / 2;
        else if (horizontal & DT_RIGHT)
            x = r.right - lineWidth;
        const int lineTop = top + layout.lineHeight * static_cast<int>(k);
        RECT lineRect{r.left, lineTop, r.right, clipBottom};
        dc.DrawText(line.c_str(), -1, &lineRect, format);
        if (lineWidth > 0) {
            drawn.extent.left = std::min(drawn.extent.left, x);
            drawn.extent.right = std::max(drawn.extent.right, x + lineWidth);
        }
    }
    if (drawn.extent.left > drawn.extent.right) drawn.extent = RECT{};
    dc.SelectObject(previous);
    return drawn;
}
