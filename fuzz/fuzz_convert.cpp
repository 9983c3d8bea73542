// Conversions of texts to values take any text: bad text gives 0, never a throw or a read past the text.
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/text.h"
#include "corelib/utils/convert.h"
#include "corelib/utils/time.h"

namespace {
template <class Text>
void allTypes(Text text) {
    using namespace qv::utils;
    from_string<std::int16_t>(text);
    from_string<std::uint16_t>(text);
    from_string<char16_t>(text);
    from_string<std::int32_t>(text);
    from_string<std::uint32_t>(text);
    from_string<float>(text);
    from_string<double>(text);
    from_string<std::int64_t>(text);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    // Copied so that a read past the end lands outside the allocation.
    std::string copy(reinterpret_cast<const char*>(data), size);
    std::string_view text(copy.data(), copy.size());
    allTypes(text);
    qv::utils::from_string<bool>(text);
    auto stamp = qv::utils::from_string<boost::posix_time::ptime>(text);
    if (qv::utils::is_valid_time(stamp)) {
        qv::utils::ptime_to_epoch_seconds(stamp);
        qv::utils::millisecond_of(stamp);
    }
    qv::utils::parse_unsigned_set(text);
    qv::utils::StringVector parts;
    qv::utils::split(text, parts, ",; ", false);
    std::wstring wide = qv::text::utf8_to_wide(copy);
    allTypes(std::wstring_view(wide));
    return 0;
}
