// Parameter files are plain text on the machine's disk and parameter texts come from the panel and the
// web form: any of them must be taken within range or refused, for every type.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "frameworklib/core/parm/qvfparm.h"
#include "fuzz_util.h"

namespace {
const char* const kChoices[] = {"Off", "Low", "High", nullptr};
const char* const kTextChoices[] = {"Red", "Blue", nullptr};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 14) return 0;
    static const bool once = [] {
        SetParmFolder(fuzzutil::scratch());
        SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
        return true;
    }();
    (void)once;
    ResetParmRegistry();
    std::int8_t i8 = 0;
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    float f = 0;
    double d = 0, whole = 0;
    char address[64] = {}, time[64] = {}, date[64] = {}, label[64] = {}, skin[64] = {};
    QVFparm parms[] = {
        {"Settings.I8", -100, 0, 100, &i8, 1, "%.0lf"},
        {"Settings.U8", 0, 0, 2, &u8, 2, kChoices, "%.0lf"},
        {"Settings.I16", 0, 0, 0, &i16, 3, "%.0lf"},
        {"Settings.U16", 0, 5, 60000, &u16, 4, "%.0lf"},
        {"Settings.I32", -5, 0, 5000000, &i32, 5, "%.0lf"},
        {"Settings.U32", 0, 0, 0, &u32, 6, "%.0lf"},
        {"Settings.Float", -1e6, 1, 1e6, &f, 7, "%.3lf"},
        {"Settings.Double", 0, 0, 0, &d, 8, "%.2lf"},
        {"Settings.Address", "2.1.1.1", address, 9, "%N", nullptr},
        {"Settings.Time", "000000", time, 10, "%T", nullptr},
        {"Settings.Date", "000000", date, 11, "%D", nullptr},
        {"Settings.Label", "none", label, 12, "%s", "/\\"},
        {"Settings.Skin", "Blue", skin, 13, kTextChoices},
        // No range, a whole-number format and choices: values beyond 64 bits reach every whole-number form.
        {PARM_DOUBLE, "Settings.Whole", 0, 0, 0, &whole, 14, "%d", kChoices},
    };
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    fuzzutil::writeScratch("Settings.par", bytes);
    Load();
    // Each line of the input as a text for every type, and through the keyboard's edit protocol.
    auto lines = fuzzutil::fields(data, size, '\n');
    std::size_t n = 0;
    for (const auto& line : lines) {
        if (++n > 8) break;
        for (QVFparm& p : parms) {
            p.SetText(line.c_str(), false);
            p.GetText(true);
            p.GetText(false);
            p.ToJson();
            if (!line.empty()) p.IsCharRejected(line[0]);
        }
    }
    for (QVFparm& p : parms) {
        p.BeginEdit();
        p.CancelEdit();
        QVFparm::ReadFromFile(p.Name());
    }
    ResetParmRegistry();
    return 0;
}
