#include "frameworklib/ui/text_fit.h"

#include <algorithm>
#include <vector>

namespace {

struct Layout {
    CFont* font = nullptr;
    std::vector<std::wstring> lines;
    std::vector<int> widths;
    int lineHeight = 0;
    int width = 0;
};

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

// The layout the text takes: its own lines in the DC's current font.
Layout choose(CDC& dc, const std::wstring& text, int, int, int, bool) {
    return given(dc, dc.GetCurrentFont(), splitLines(text));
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
    if (top + block > place.limit.bottom) top = place.limit.bottom - block;
    if (top < place.limit.top) top = place.limit.top;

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
        RECT lineRect{r.left, top + layout.lineHeight * static_cast<int>(k), r.right,
                      top + layout.lineHeight * static_cast<int>(k + 1)};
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
