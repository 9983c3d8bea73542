// "Languages.csv" is edited by hand: any file must load, and every text must translate within its buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frameworklib/core/app/language_table.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string path = fuzzutil::writeScratch("Languages.csv", bytes);
    LanguageTable table;
    table.LoadLanguages(path);
    for (std::int32_t i = -1; i <= table.LanguageCount(); ++i) {
        table.LanguageName(i);
        table.LanguageKey(i);
    }
    // The file's own lines are texts the program might show.
    auto lines = fuzzutil::fields(data, size, '\n');
    wchar_t small[8];
    std::wstring out;
    for (bool check : {false, true}) {
        table.SetCheckLocalization(check);
        table.SetLanguageIndex(check ? 1 : 0);
        for (const auto& line : lines) {
            table.Translate(line, out);
            table.Translate(line.c_str(), small, sizeof small / sizeof small[0]);
            StripAngleBrackets(line);
        }
    }
    return 0;
}
