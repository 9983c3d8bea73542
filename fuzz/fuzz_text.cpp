// Text conversions take any bytes: decode, re-encode, and check the round trip of what decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corelib/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    std::wstring wide = qv::text::utf8_to_wide(text, static_cast<std::int32_t>(size));
    std::string back = qv::text::wide_to_utf8(wide);
    // What decoded must encode to bytes that decode to the same text.
    if (qv::text::utf8_to_wide(back) != wide) std::abort();
    qv::text::compare_nocase(qv::text::to_upper(wide), qv::text::to_lower(wide));
    return 0;
}
