// The pages' ".pld" layout files are written by the editor and copied between machines by hand: any
// text must be read or refused, and what is read must write back to a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/ui/qvfpage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<LayoutOverride> rows;
    std::string error;
    if (!ParseLayoutText(text, rows, error)) {
        if (!rows.empty() || error.empty()) __builtin_trap();
        return 0;
    }
    for (const LayoutOverride& row : rows)
        if (row.id != 0 || row.name[LayoutOverride::kNameMax] != 0) __builtin_trap();
    std::string written = FormatLayoutText(rows);
    std::vector<LayoutOverride> again;
    if (!ParseLayoutText(written, again, error) || again.size() != rows.size()) __builtin_trap();
    if (FormatLayoutText(again) != written) __builtin_trap();
    return 0;
}
