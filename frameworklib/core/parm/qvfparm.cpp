/*
 * Turns each parameter into one number or text that keeps a bound program variable in step and can
 * be read or written as text. Constructors go through initNumeric or initText to registerParm,
 * which enters the object in the shared ParmStore and writes its default to the variable. Later
 * changes set the value and the variable under the store's valueMutex, then mark tells the links
 * and wakes the saver for named parameters that belong to a group. Between BeginEdit and
 * CommitEdit or CancelEdit, the variable is left alone. Named parameters must be declared before
 * the name index is built, because Find searches only that index.
 */
#include "frameworklib/core/parm/qvfparm.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/parm_store.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/core/var/handle_table.h"

// Get recognises the registry by the address of ParmRegistry. Lookups that miss return
// ParmFallback, so their callers always receive a pointer they can dereference.
QVFparm ParmRegistry{QVFparm::Unregistered{}};
QVFparm ParmFallback{QVFparm::Unregistered{}};

namespace {

// Bytes of the UTF-8 character at p (1 for a byte that starts none, or a sequence cut short).
std::size_t utf8Length(const char* p) {
    // The first byte gives the length: 0xC3 starts a two-byte character, while a stray
    // continuation byte (0x80 to 0xBF) counts as one.
    const auto lead = static_cast<unsigned char>(*p);
    std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
    // The terminating zero is no continuation byte, so a sequence cut short by the end of the text
    // stops here and nothing past the end is read.
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 1;
    return length;
}

// Whether the list of characters holds this whole character.
bool utf8Contains(const char* list, std::string_view character) {
    // Stepping by whole characters keeps a match from starting in the middle of a listed
    // character.
    for (const char* p = list; *p;) {
        std::size_t length = utf8Length(p);
        if (std::string_view(p, length) == character) return true;
        p += length;
    }
    return false;
}

constexpr const char* kNumberCharacters = "0123456789+-.";
constexpr std::int32_t kNumberLength = 20;
constexpr std::int32_t kTextLength = 63;
constexpr std::int32_t kAddressLength = 15;
constexpr std::int32_t kClockLength = 6;
constexpr std::int32_t kFirstDateYear = 8;  // 2008

// The target must have room for kTextSize bytes and must not overlap the source. Longer text is
// cut to fit with its terminator, and a null source gives an empty text.
void copyText(char* target, const char* source) {
    std::snprintf(target, QVFparm::kTextSize, "%s", source ? source : "");
}

// Signs are forbidden only when a real range starts at 0 or above: 0 to 100 gives ".+-", -10 to 10
// gives ".". Equal limits mean no range, so signs stay allowed.
const char* integerExcluded(double min, double max) { return (max - min > 0 && min >= 0) ? ".+-" : "."; }
const char* realExcluded(double min, double max) { return (max - min > 0 && min >= 0) ? "+-" : ""; }

// The one conversion of a printf format: its position, its text and its conversion character.
struct Conversion {
    // start is the index of the '%' and end is the index just past the conversion character:
    // "%5.1f bar" gives 0 and 5.
    std::size_t start = 0, end = 0;
    char kind = 0;
    std::string flags;  // flags, width and precision, without a length modifier
};

// A format with exactly one conversion (besides "%%"); anything else is not handed to printf.
bool singleConversion(const char* format, Conversion& out) {
    if (!format) return false;
    int found = 0;
    for (std::size_t i = 0; format[i]; ++i) {
        if (format[i] != '%') continue;
        if (format[i + 1] == '%') {
            ++i;
            continue;
        }
        Conversion c;
        c.start = i++;
        while (format[i] && std::strchr("-+ #0", format[i])) c.flags += format[i++];
        while (format[i] >= '0' && format[i] <= '9') c.flags += format[i++];
        if (format[i] == '.') {
            c.flags += format[i++];
            while (format[i] >= '0' && format[i] <= '9') c.flags += format[i++];
        }
        while (format[i] && std::strchr("hlLqjzt", format[i])) ++i;
        // The format ended inside a conversion. A '*' width passes this test but becomes the kind,
        // which neither formatter accepts, so printf never looks for a width argument.
        if (!format[i]) return false;
        c.kind = format[i];
        c.end = i + 1;
        out = c;
        ++found;
    }
    // A second conversion would make printf read an argument that is not passed. After a false
    // return, out may still hold the last conversion found.
    return found == 1;
}

// Whole-number forms of a value: a double beyond 64 bits has no such form, so it is held at the nearest end.
long long wholeNumber(double value) {
    // Converting NaN or an out-of-range double to an integer is undefined, so those cases are
    // settled before the cast. The upper limit is really 2^63 once held as a double, hence >= and
    // not >.
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(value);
}

std::string formatNumber(const char* format, double value, bool integral) {
    Conversion c;
    char out[QVFparm::kTextSize];
    if (singleConversion(format, c)) {
        // Prefix and suffix go back into the format unchanged, so a "%%" in them still prints as
        // one percent sign.
        std::string prefix(format, c.start), suffix(format + c.end);
        if (std::strchr("fFeEgGaA", c.kind)) {
            std::string f = prefix + "%" + c.flags + c.kind + suffix;
            std::snprintf(out, sizeof out, f.c_str(), value);
            return out;
        }
        if (std::strchr("diuxXoc", c.kind)) {
            // The argument is a long long, so the length modifier is rebuilt as "ll" whatever the
            // format said; 'c' prints the number, not a character. "%3d%%" with 42.7 becomes
            // "%3lld%%" and gives " 42%".
            std::string f = prefix + "%" + c.flags + "ll" + (c.kind == 'c' ? 'd' : c.kind) + suffix;
            std::snprintf(out, sizeof out, f.c_str(), wholeNumber(value));
            return out;
        }
    }
    // Reached for an empty format, several conversions or a kind that does not suit a number.
    std::snprintf(out, sizeof out, integral ? "%.0f" : "%f", value);
    return out;
}

std::string formatText(const char* format, const char* text) {
    Conversion c;
    // Only a single %s is honoured; with any other format the text is returned as it stands.
    if (singleConversion(format, c) && c.kind == 's') {
        std::string f = std::string(format, c.start) + "%" + c.flags + "s" + (format + c.end);
        char out[QVFparm::kTextSize];
        std::snprintf(out, sizeof out, f.c_str(), text);
        return out;
    }
    return text;
}

// "%lf"-like reading that does not depend on the locale; leading blanks are skipped, trailing text ignored.
bool readNumber(const char* text, double& value) {
    while (*text == ' ' || *text == '\t') ++text;
    // The sign is taken by hand because from_chars does not accept a leading '+'. " -3.5kg" reads
    // as -3.5.
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    const char* end = text + std::strlen(text);
    auto result = std::from_chars(text, end, value, std::chars_format::general);
    // "inf" and "nan" are valid to from_chars, so they are refused here by the finite test.
    if (result.ec != std::errc() || !std::isfinite(value)) return false;
    if (negative) value = -value;
    return true;
}

// Whether value can be stored in a variable of the type; a number beyond it would be cut to nonsense.
bool fitsType(ParmType type, double value) {
    // The limits are tested before any fraction is dropped: 127.5 is refused for PARM_INT8, while
    // 126.5 passes and is stored in the variable as 126.
    switch (type) {
        case PARM_INT8: return value >= -128 && value <= 127;
        case PARM_UINT8: return value >= 0 && value <= 255;
        case PARM_INT16: return value >= -32768 && value <= 32767;
        case PARM_UINT16: return value >= 0 && value <= 65535;
        case PARM_INT32: return value >= -2147483648.0 && value <= 2147483647.0;
        case PARM_UINT32: return value >= 0 && value <= 4294967295.0;
        case PARM_FLOAT: return std::fabs(value) <= 3.4028234663852886e38;
        default: return true;
    }
}


bool allDigits(const char* text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

// A peer may still hold this parameter's handle; revoking waits for any use of it to end.
QVFparm::~QVFparm() { qvf::share::RevokeHandle(this); }

// Does not call registerParm, so such an object appears in neither the id table nor the unnumbered
// list.
QVFparm::QVFparm(Unregistered) { type_ = PARM_TEXT; }

// In this group of constructors the pointer type picks the ParmType, so the width WriteBack stores
// matches the width of the variable.
QVFparm::QVFparm(const char* name, double min, double def, double max, std::int8_t* bound, std::int32_t id,
                 const char* format) {
    initNumeric(PARM_INT8, name, min, def, max, bound, id, format, nullptr);
}
QVFparm::QVFparm(const char* name, double min, double def, double max, std::uint8_t* bound, std::int32_t id,
                 const char* const* choices, const char* format) {
    initNumeric(PARM_UINT8, name, min, def, max, bound, id, format, choices);
}
QVFparm::QVFparm(const char* name, double min, double def, double max, std::int16_t* bound, std::int32_t id,
                 const char* format) {
    initNumeric(PARM_INT16, name, min, def, max, bound, id, format, nullptr);
}
QVFparm::QVFparm(const char* name, double min, double def, double max, std::uint16_t* bound, std::int32_t id,
                 const char* format) {
    initNumeric(PARM_UINT16, name, min, def, max, bound, id, format, nullptr);
}
QVFparm::QVFparm(const char* name, double min, double def, double max, std::int32_t* bound, std::int32_t id,
                 const char* format) {
    initNumeric(PARM_INT32, name, min, def, max, bound, id, format, nullptr);
}
QVFparm::QVFparm(const char* name, double min, double def, double max, std::uint32_t* bound, std::int32_t id,
                 const char* format) {
    initNumeric(PARM_UINT32, name, min, def, max, bound, id, format, nullptr);
}
QVFparm::QVFparm(const char* name, double min, double def, double max, float* bound, std::int32_t id,
                 const char* format) {
    initNumeric(PARM_FLOAT, name, min, def, max, bound, id, format, nullptr);
}
QVFparm::QVFparm(const char* name, double min, double def, double max, double* bound, std::int32_t id,
                 const char* format) {
    initNumeric(PARM_DOUBLE, name, min, def, max, bound, id, format, nullptr);
}
// Here the caller vouches that bound points to a variable of the given type. A text type is
// treated as PARM_DOUBLE, and bound is then written as a double.
QVFparm::QVFparm(ParmType type, const char* name, double min, double def, double max, void* bound, std::int32_t id,
                 const char* format, const char* const* choices) {
    initNumeric(type <= PARM_DOUBLE ? type : PARM_DOUBLE, name, min, def, max, bound, id, format, choices);
}
QVFparm::QVFparm(const char* name, const char* def, char* bound, std::int32_t id, const char* format,
                 const char* excluded) {
    initText(name, def, bound, id, format, excluded, nullptr);
}
QVFparm::QVFparm(const char* name, const char* def, char* bound, std::int32_t id, const char* const* choices) {
    initText(name, def, bound, id, "%s", nullptr, choices);
}
QVFparm::QVFparm(const char* name, const char* def, std::int32_t id, const char* format, const char* excluded) {
    initText(name, def, nullptr, id, format, excluded, nullptr);
}

// Fills in the fields and leaves registerParm to the end, because that call writes value_ to the
// bound variable. Whatever the variable held before is replaced by the default.
void QVFparm::initNumeric(ParmType type, const char* name, double min, double def, double max, void* bound,
                          std::int32_t id, const char* format, const char* const* choices) {
    copyText(name_, name);
    min_ = min;
    max_ = max;
    default_ = def;
    value_ = def;
    keptValue_ = def;
    bound_ = bound;
    id_ = id;
    // Only the pointers to format and choices are kept, so both must outlive the parameter. Reinit
    // meets this by holding its own copies in ownedTexts_.
    format_ = format ? format : "";
    choices_ = choices;
    numericInput_ = 1;
    inputLength_ = kNumberLength;
    excluded_ = type >= PARM_FLOAT ? realExcluded(min, max) : integerExcluded(min, max);
    registerParm(type);
}

void QVFparm::initText(const char* name, const char* def, char* bound, std::int32_t id, const char* format,
                       const char* excluded, const char* const* choices) {
    copyText(name_, name);
    copyText(defaultText_, def);
    copyText(text_, def);
    copyText(keptText_, def);
    bound_ = bound;
    id_ = id;
    format_ = format ? format : "";
    choices_ = choices;
    excluded_ = excluded;
    ParmType type = PARM_TEXT;
    // "%N", "%T" and "%D" are not printf conversions; they select the address, time and date
    // types. Each replaces the caller's excluded characters with its own set, so excluded_ has to
    // be assigned before this point.
    if (std::strcmp(format_, "%N") == 0) {
        type = PARM_IPV4;
        numericInput_ = 1;
        inputLength_ = kAddressLength;
        excluded_ = "+-";
    } else if (std::strcmp(format_, "%T") == 0 || std::strcmp(format_, "%D") == 0) {
        type = format_[1] == 'T' ? PARM_TIME : PARM_DATE;
        numericInput_ = 1;
        inputLength_ = kClockLength;
        excluded_ = "+-.";
    } else {
        numericInput_ = 0;
        inputLength_ = kTextLength;
    }
    registerParm(type);
}

void QVFparm::registerParm(ParmType type) {
    ParmStore& store = ParmStore::instance();
    signState_ = 0;
    offset_ = 0;
    editing_ = 0;
    textBuffer_[0] = 0;
    keypadPage_ = nullptr;
    // IsText is asked just below, so the type has to be set first. The half the type does not use,
    // numbers or texts, is then cleared.
    type_ = type;
    if (IsText()) {
        keptValue_ = min_ = max_ = default_ = value_ = 0;
    } else {
        defaultText_[0] = text_[0] = keptText_[0] = 0;
    }
    // Find relies on an index of names built once, which a later name would be missing from.
    // Unnamed parameters are still accepted, which is what lets Reinit run after loading.
    if (name_[0] && store.indexBuilt) throw std::logic_error("Cannot create new named parms after 'Load()'");
    if (id_ > 0) {
        // Grows with 16 spare slots: id 40 in a shorter table gives size 57. The new slots are
        // null, and the lookups treat null as no parameter.
        if (static_cast<std::size_t>(id_) + 1 > store.idTable.size()) store.idTable.resize(static_cast<std::size_t>(id_) + 17, nullptr);
        // If two parameters share an id, the later registration takes the slot.
        store.idTable[static_cast<std::size_t>(id_)] = this;
    } else {
        store.unnumbered.push_back(this);
    }
    if (name_[0]) ++store.namedCount;
    WriteBack();
}

// On the registry, id is a parameter number, and an unknown one gives the fallback. On any other
// object, id is an offset from this one, so arr[0].Get(2) is arr[2]; it is not checked and must
// stay inside the array.
QVFparm* QVFparm::Get(std::int32_t id) {
    if (this != &ParmRegistry) return this + id;  // parameters declared as arrays
    auto& table = ParmStore::instance().idTable;
    if (id <= 0 || static_cast<std::size_t>(id) >= table.size() || !table[static_cast<std::size_t>(id)])
        return &ParmFallback;
    return table[static_cast<std::size_t>(id)];
}

// The strict counterpart of Get: it throws instead of returning the fallback. Id 0 passes the
// bounds test but fails the next one, as registerParm fills only slots above 0.
QVFparm* QVFparm::GetById(std::int32_t id) {
    auto& table = ParmStore::instance().idTable;
    if (table.empty()) throw std::logic_error("Cannot access parameter before calling 'Load()'");
    if (id < 0 || static_cast<std::size_t>(id) >= table.size()) throw std::logic_error("Parameter ID out of bound");
    if (!table[static_cast<std::size_t>(id)]) throw std::logic_error("Invalid parameter ID");
    return table[static_cast<std::size_t>(id)];
}

// Works both before and after the index exists: once it is built, the call goes to Find.
QVFparm* QVFparm::FindDeclared(const char* name) {
    ParmStore& store = ParmStore::instance();
    if (!name || !*name) return &ParmFallback;
    if (store.indexBuilt) return Find(name);
    // Before Load: a plain search of what is registered (declaring runs on one thread, before any reader).
    for (const std::vector<QVFparm*>* list : {&store.idTable, &store.unnumbered})
        for (QVFparm* p : *list)
            if (p && p->name_[0] && std::strcmp(p->name_, name) == 0) return p;
    return &ParmFallback;
}

QVFparm* QVFparm::Find(const char* name) {
    ParmStore& store = ParmStore::instance();
    if (!name || !store.indexBuilt) return &ParmFallback;
    // The automation cycle reads the same few parameters by the same name texts every pass: a small cache per
    // thread, keyed by the text's address and checked against the name, spares it the search.
    struct Remembered {
        const char* key = nullptr;
        QVFparm* parm = nullptr;
        std::uint32_t generation = 0;
    };
    thread_local Remembered remembered[64];
    const std::uint32_t generation = store.indexGeneration.load(std::memory_order_relaxed);
    // Neighbouring texts 8 bytes apart fall in different slots; texts 512 bytes apart share one
    // and replace each other.
    Remembered& r = remembered[(reinterpret_cast<std::uintptr_t>(name) >> 3) % 64];
    // The generation is compared before r.parm is followed, so a pointer from an earlier index is
    // never used. The strcmp catches a buffer that now holds another name at the same address. An
    // unused slot has a null key and cannot match.
    if (r.key == name && r.generation == generation && std::strcmp(r.parm->name_, name) == 0) return r.parm;
    // Names are at most 63 characters, so a longer key can match nothing.
    std::string_view key(name);
    if (key.size() >= kTextSize) return &ParmFallback;
    // Needs nameIndex sorted by the same string_view order. The search yields the first name not
    // less than the key, so equality still has to be tested.
    auto it = std::lower_bound(store.nameIndex.begin(), store.nameIndex.end(), key,
                               [](const QVFparm* p, std::string_view k) { return std::string_view(p->name_) < k; });
    if (it == store.nameIndex.end() || std::string_view((*it)->name_) != key) return &ParmFallback;
    // Only hits are remembered; an unknown name is searched for again on each call.
    r = {name, *it, generation};
    return *it;
}

bool QVFparm::SetValue(int value, bool notify) { return SetValue(static_cast<double>(value), notify); }

// Limits are not applied here, only to text in setNumberText, so the caller must pass a value that
// is already in range.
bool QVFparm::SetValue(double value, bool notify) {
    {
        std::lock_guard lock(ParmStore::instance().valueMutex);
        value_ = value;
        WriteBack();
    }
    Changed(notify);
    return true;
}

namespace {
// A bound number is stored and read as one word: other threads read it while a page or a command sets it.
template <class T>
void storeBound(void* bound, T value) {
    // Relaxed order is enough because only the single word must stay whole; it promises nothing
    // about the order of other variables. The variable must be aligned as atomic_ref requires for
    // T.
    std::atomic_ref<T>(*static_cast<T*>(bound)).store(value, std::memory_order_relaxed);
}
template <class T>
T loadBound(void* bound) {
    return std::atomic_ref<T>(*static_cast<T*>(bound)).load(std::memory_order_relaxed);
}
}  // namespace

void QVFparm::WriteBack() {
    // While an edit runs, the variable keeps its old value; CommitEdit clears the flag and then
    // writes.
    if (editing_ || !bound_) return;
    switch (type_) {
        // Going through a 64-bit whole number drops the fraction and makes the narrowing well
        // defined: -1.9 is stored as -1, and 300 in a PARM_UINT8 wraps to 44.
        case PARM_INT8: storeBound(bound_, static_cast<std::int8_t>(wholeNumber(value_))); break;
        case PARM_UINT8: storeBound(bound_, static_cast<std::uint8_t>(wholeNumber(value_))); break;
        case PARM_INT16: storeBound(bound_, static_cast<std::int16_t>(wholeNumber(value_))); break;
        case PARM_UINT16: storeBound(bound_, static_cast<std::uint16_t>(wholeNumber(value_))); break;
        case PARM_INT32: storeBound(bound_, static_cast<std::int32_t>(wholeNumber(value_))); break;
        case PARM_UINT32: storeBound(bound_, static_cast<std::uint32_t>(wholeNumber(value_))); break;
        case PARM_FLOAT: storeBound(bound_, static_cast<float>(value_)); break;
        // value_ is atomic; load() makes T a plain double.
        case PARM_DOUBLE: storeBound(bound_, value_.load()); break;
        default: {
            // At most textCapacity_ - 1 bytes and a terminator are written, so the bound buffer
            // must hold textCapacity_ bytes.
            const std::size_t length = std::min(std::strlen(text_), textCapacity_ - 1);
            std::memcpy(bound_, text_, length);
            static_cast<char*>(bound_)[length] = 0;
            break;
        }
    }
}

// Mirrors the numeric cases of WriteBack, so a new numeric type needs an entry in both. bound_
// must not be null; the callers test that first.
double QVFparm::boundValue() const {
    switch (type_) {
        case PARM_INT8: return loadBound<std::int8_t>(bound_);
        case PARM_UINT8: return loadBound<std::uint8_t>(bound_);
        case PARM_INT16: return loadBound<std::int16_t>(bound_);
        case PARM_UINT16: return loadBound<std::uint16_t>(bound_);
        case PARM_INT32: return loadBound<std::int32_t>(bound_);
        case PARM_UINT32: return loadBound<std::uint32_t>(bound_);
        case PARM_FLOAT: return loadBound<float>(bound_);
        case PARM_DOUBLE: return loadBound<double>(bound_);
        default: return 0;
    }
}

void QVFparm::ReadBack() {
    if (editing_ || !bound_) return;
    if (IsText()) {
        // The private copy gets its own terminator, so a bound buffer that lacks one does no harm.
        // textCapacity_ must not exceed kTextSize.
        char copy[kTextSize];
        std::memcpy(copy, bound_, textCapacity_ - 1);
        copy[textCapacity_ - 1] = 0;
        copyText(text_, copy);
    } else {
        value_ = boundValue();
    }
}

bool QVFparm::IsBoundChanged() const {
    if (editing_ || !bound_) return false;
    // Compares only the part WriteBack copies, so a text longer than the bound buffer does not
    // count as a change.
    if (IsText()) return std::strncmp(static_cast<const char*>(bound_), text_, textCapacity_ - 1) != 0;
    return boundValue() != value_;
}

// Does its work without asking whether an edit or a load is running; callers decide that first. A
// parameter without a name or a group is only broadcast, never queued for saving.
void QVFparm::mark(bool notify) {
    ParmStore& store = ParmStore::instance();
    if (notify) qvf::hooks::BroadcastParameter(links_, *this);
    if (name_[0] && groupIndex_ >= 0 && static_cast<std::size_t>(groupIndex_) < store.groups.size()) {
        ++store.groups[static_cast<std::size_t>(groupIndex_)]->modified;
        store.signalSave();
    }
}

void QVFparm::Changed(bool notify) {
    // During an edit, CommitEdit does the marking at the end. During a load, values coming in must
    // not count as modifications to be saved.
    if (editing_ || ParmStore::instance().loading) return;
    mark(notify);
}

void QVFparm::ResetToDefault() {
    {
        std::lock_guard lock(ParmStore::instance().valueMutex);
        if (IsText())
            copyText(text_, defaultText_);
        else
            value_ = default_;
        WriteBack();
    }
    // Tells the links even if the value already was the default.
    Changed(true);
}

// Changes the default, not the current value, and returns whether the default moved.
// SetDefaultAndReset adds the step that makes the new default current.
bool QVFparm::SetNumber(double value) {
    std::lock_guard lock(ParmStore::instance().valueMutex);
    bool changed = !(value == default_);
    default_ = value;
    return changed;
}

bool QVFparm::SetDefaultAndReset(double value) {
    bool changed = SetNumber(value);
    ResetToDefault();
    return changed;
}

bool QVFparm::IsCharRejected(char c) const {
    // The test for 0 is needed because strchr also finds the terminator and would let it through.
    if (numericInput_ && (c == 0 || !std::strchr(kNumberCharacters, c))) return true;
    return excluded_ && c != 0 && std::strchr(excluded_, c) != nullptr;
}

bool QVFparm::setNumberText(const char* text) {
    double value = 0;
    if (std::strcmp(text, "off") == 0) {
        value = 0;
        signState_ = 0;
    } else if (std::strcmp(text, "on") == 0) {
        value = 1;
        signState_ = 0;
    } else if (readNumber(text, value)) {
        signState_ = 0;
    } else {
        // Only what the keyboard leaves while a number is typed (nothing, or a sign) stands for 0; any other
        // text is no number.
        const char* rest = text;
        while (*rest == ' ' || *rest == '\t') ++rest;
        if (*rest == '+' || *rest == '-') ++rest;
        if (*rest) return false;
        value = 0;
        // A lone sign stores 0 but remembers which sign was typed, so displayText can show "-0" or
        // "+0" until a full number replaces it.
        signState_ = text[0] == '-' ? -1 : (text[0] == '+' ? 1 : 0);
    }
    // Text carries the offset and the stored value does not: with offset 10, "25" is stored as 15
    // and written to a file as 25 again. The limits below therefore apply to the stored value.
    value -= offset_;
    // Equal limits mean no range. A number out of range is refused, not moved to the nearest
    // limit.
    if (min_ != max_ && (value < min_ || value > max_)) return false;
    if (!fitsType(type_, value)) return false;
    value_ = value;
    return true;
}

bool QVFparm::setClockText(const char* text) {
    // The keyboard gives six digits; files hold "hh:mm:ss" and "dd/mm/yy", which read back the same.
    char separator = type_ == PARM_TIME ? ':' : '/';
    std::string digits;
    for (const char* p = text; *p && digits.size() < kClockLength; ++p)
        if (*p != separator) digits += *p;
    // Missing digits are filled with zeros on the right: "1230" becomes "123000", which is
    // 12:30:00.
    digits.resize(kClockLength, '0');
    if (!allDigits(digits.c_str(), kClockLength)) return false;
    int a = (digits[0] - '0') * 10 + (digits[1] - '0');
    int b = (digits[2] - '0') * 10 + (digits[3] - '0');
    int c = (digits[4] - '0') * 10 + (digits[5] - '0');
    double value = 0;
    if (type_ == PARM_TIME) {
        if (a > 23 || b > 59 || c > 59) return false;
        // Seconds since midnight: "12:30:05" gives 45005.
        value = a * 3600 + b * 60 + c;
    } else if (a != 0 || b != 0 || c != 0) {
        static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int year = 2000 + c;
        if (c < kFirstDateYear || b < 1 || b > 12 || a < 1) return false;
        // February takes 29 days in every year; mktime carries a 29th in a common year over to 1 March.
        int length = days[b - 1] + (b == 2 ? 1 : 0);
        if (a > length) return false;
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = b - 1;
        tm.tm_mday = a;
        tm.tm_isdst = 0;
        // The date becomes midnight in the local time zone, with daylight saving taken as off.
        value = static_cast<double>(std::mktime(&tm));
    }
    // text_ holds the bare six digits; fileText puts the separators back. Nothing is stored before
    // all the checks have passed.
    copyText(text_, digits.c_str());
    value_ = value;
    return true;
}

bool QVFparm::SetText(const char* text, bool notify) {
    bool markAfter = false;
    bool accepted;
    {
        std::lock_guard lock(ParmStore::instance().valueMutex);
        accepted = applyText(text, markAfter);
    }
    // Called after the lock is released. applyText has already tested for editing and loading, so
    // mark is used directly and not Changed.
    if (markAfter) mark(notify);
    return accepted;
}

// The caller must hold valueMutex. Tries the choices first, then reads the text by type. The
// variable is written only after acceptance, so a rejection has nothing to undo there.
bool QVFparm::applyText(const char* text, bool& markAfter) {
    if (!text) text = "";
    // A rejected text leaves the parameter as it was.
    char oldText[kTextSize];
    std::memcpy(oldText, text_, kTextSize);
    double oldValue = value_;
    std::int8_t oldSign = signState_;
    auto reject = [&] {
        std::memcpy(text_, oldText, kTextSize);
        value_ = oldValue;
        signState_ = oldSign;
        return false;
    };

    // The value becomes the position in the list: with "Off" and "On", the text "On" stores 1.
    // Text that matches no choice goes on to the type's own rules, so a numeric parameter also
    // accepts "1".
    if (choices_) {
        for (std::int32_t i = 0; choices_[i]; ++i) {
            if (std::strcmp(choices_[i], text) != 0) continue;
            copyText(text_, text);
            value_ = i;
            WriteBack();
            markAfter = !editing_ && !ParmStore::instance().loading;
            return true;
        }
    }
    switch (type_) {
        case PARM_TEXT: {
            // Whole UTF-8 characters: a forbidden "£" takes nothing of an "ã" that shares a byte with it, and
            // the length limit never cuts a character in two.
            std::string kept;
            for (const char* p = text; *p;) {
                std::size_t length = utf8Length(p);
                std::string_view character(p, length);
                p += length;
                if (excluded_ && utf8Contains(excluded_, character)) continue;
                if (excluded_ && numericInput_ && (length != 1 || !std::strchr(kNumberCharacters, character[0])))
                    continue;
                // The limit counts bytes: with a capacity of 5, "abcã" needs 5 bytes where 4 fit.
                // With a full-size capacity, the excess is simply dropped.
                if (kept.size() + length > textCapacity_ - 1) {
                    // A small bound buffer: the keyboard and the web are refused, a file's text is cut.
                    if (textCapacity_ < kTextSize && !ParmStore::instance().loading) return reject();
                    if (textCapacity_ < kTextSize)
                        EventLogger::Instance().Printf(ParmStore::instance().logSource,
                                                       "%s: text cut to %zu characters", name_, textCapacity_ - 1);
                    break;
                }
                kept += character;
            }
            copyText(text_, kept.c_str());
            break;
        }
        case PARM_IPV4:
            if (!IsValidIPv4(text) || (ParseIPv4(text) >> 24) == 0) return reject();
            copyText(text_, text);
            break;
        case PARM_TIME:
        case PARM_DATE:
            if (!setClockText(text)) return reject();
            break;
        default:
            if (!setNumberText(text)) return reject();
            break;
    }
    WriteBack();
    markAfter = !editing_ && !ParmStore::instance().loading;
    return true;
}

// Also moves the copies that CancelEdit restores. If the text is rejected, the unchanged value is
// what gets kept. Links are not told, but a grouped parameter is still queued for saving.
void QVFparm::SetTextAndKeep(const char* text) {
    SetText(text, false);
    keptValue_ = value_;
    copyText(keptText_, text_);
}

std::string QVFparm::fileText() const {
    char out[kTextSize];
    switch (type_) {
        case PARM_FLOAT:
        // Ignores the display format and always writes six decimals with a point, whatever the
        // locale: 2.5 gives "2.500000".
        case PARM_DOUBLE: return fmt::format("{:f}", shownValue());
        case PARM_TEXT: return formatText(format_, text_);
        case PARM_IPV4: return text_;
        case PARM_TIME:
        case PARM_DATE: {
            std::string digits(text_);
            digits.resize(kClockLength, '0');
            if (!allDigits(digits.c_str(), kClockLength)) return text_;
            // Takes two characters at offsets 0, 2 and 4: "123005" becomes "12:30:05".
            std::snprintf(out, sizeof out, type_ == PARM_TIME ? "%.2s:%.2s:%.2s" : "%.2s/%.2s/%.2s", digits.c_str(),
                          digits.c_str() + 2, digits.c_str() + 4);
            return out;
        }
        default:
            // Whole numbers through 64 bits, so unsigned 32-bit values keep their upper half.
            return fmt::format("{}", wholeNumber(value_ + offset_));
    }
}

std::string QVFparm::displayText() {
    if (IsText()) return fileText();
    if (choices_) {
        double v = value_;
        std::int32_t count = 0;
        while (choices_[count]) ++count;
        // Only a whole number inside the list names a choice; any other value is shown as a
        // number.
        if (v >= 0 && v < count && v == std::floor(v)) return choices_[static_cast<std::int32_t>(v)];
        return fmt::format("{}", wholeNumber(v));
    }
    if (signState_ == -1) return "-0";
    if (signState_ == 1) return "+0";
    return formatNumber(format_, shownValue(), type_ < PARM_FLOAT);
}

std::string QVFparm::DisplayTextOf(double value) const { return formatNumber(format_, value + offset_, type_ < PARM_FLOAT); }

const char* QVFparm::GetText(bool display) {
    std::lock_guard lock(ParmStore::instance().valueMutex);
    // A bound number may have been changed by the program, so it is fetched first.
    if (!IsText()) ReadBack();
    copyText(textBuffer_, (display ? displayText() : fileText()).c_str());
    // The pointer leads into this object and its text is overwritten by the next call, from any
    // thread. TextCopy returns a copy made under the lock.
    return textBuffer_;
}

std::string QVFparm::TextCopy(bool display) {
    std::lock_guard lock(ParmStore::instance().valueMutex);
    // GetText locks again, which works because valueMutex is recursive.
    return GetText(display);
}

const char* QVFparm::BeginEdit() {
    if (IsText())
        copyText(keptText_, text_);
    else
        keptValue_ = value_;
    // From here WriteBack, ReadBack and Changed do nothing, so trial input stays inside the
    // object.
    editing_ = 1;
    return type_ == PARM_TEXT ? text_ : "";
}

void QVFparm::CommitEdit() {
    {
        std::lock_guard lock(ParmStore::instance().valueMutex);
        // The flag must be cleared first, or WriteBack would return without storing.
        editing_ = 0;
        WriteBack();
    }
    if (!ParmStore::instance().loading) mark(true);
}

// The variable needs no rewrite, since WriteBack was held back during the edit.
void QVFparm::CancelEdit() {
    std::lock_guard lock(ParmStore::instance().valueMutex);
    editing_ = 0;
    if (IsText())
        copyText(text_, keptText_);
    else
        value_ = keptValue_;
}

void QVFparm::Reinit(ParmType type, double value, double min, double def, double max, const char* displayText,
                     const char* defaultText, const char* format, const char* excluded, const char* choices) {
    // Mirrors of remote parameters own copies of their texts; a new description replaces them. Copies of this
    // object share the storage, so their pointers stay valid.
    auto texts = std::make_shared<OwnedTexts>();
    // The choices arrive as one run of zero-terminated texts closed by an empty one: "Off", "On",
    // "".
    if (choices && *choices) {
        for (const char* p = choices; *p; p += std::strlen(p) + 1) texts->choices.emplace_back(p);
    } else if (choices_) {
        // Without new choices the present list is copied, as its storage may be released when
        // ownedTexts_ is replaced below.
        for (const char* const* p = choices_; *p; ++p) texts->choices.emplace_back(*p);
    }
    if (!texts->choices.empty()) {
        // Pointers are taken only once all the strings are in place, because a growing vector
        // moves its strings.
        for (const std::string& choice : texts->choices) texts->choiceList.push_back(choice.c_str());
        texts->choiceList.push_back(nullptr);
    }
    texts->format = format ? format : "";
    texts->excluded = excluded ? excluded : "";
    const char* const* choiceList = texts->choiceList.empty() ? nullptr : texts->choiceList.data();
    const char* excludedText = texts->excluded.empty() ? nullptr : texts->excluded.c_str();

    std::lock_guard lock(ParmStore::instance().valueMutex);
    if (type > PARM_DOUBLE) {
        copyText(text_, displayText);
        initText("", defaultText, nullptr, id_, texts->format.c_str(), excludedText, choiceList);
    } else {
        initNumeric(type, "", min, def, max, nullptr, id_, texts->format.c_str(), choiceList);
        value_ = def;
    }
    // Comes after the init call, so the old texts are let go only when the fields already point to
    // the new ones. Moving the shared pointer does not move the texts.
    ownedTexts_ = std::move(texts);
    (void)value;
    // The shown text sets the current value under the usual checks; if it is rejected, the default
    // stays.
    SetText(displayText, false);
}

// Like the other Reinit functions that take a name, it throws from registerParm if the name is not
// empty and the index is already built.
void QVFparm::ReinitInt32(const char* name, double min, double def, double max, const char* format, std::int32_t id) {
    initNumeric(PARM_INT32, name, min, def, max, nullptr, id, format, nullptr);
}

void QVFparm::ReinitDouble(const char* name, double min, double def, double max, const char* format, std::int32_t id) {
    initNumeric(PARM_DOUBLE, name, min, def, max, nullptr, id, format, nullptr);
}

void QVFparm::ReinitNumber(ParmType type, const char* name, double min, double def, double max, void* bound,
                           std::int32_t id, const char* format, const char* const* choices) {
    initNumeric(type <= PARM_DOUBLE ? type : PARM_DOUBLE, name, min, def, max, bound, id, format, choices);
}

// The value is the position in the choice list and starts at 0, the first entry.
void QVFparm::ReinitChoice(const char* name, const char* const* choices, std::int32_t id) {
    initNumeric(PARM_UINT8, name, 0, 0, 100, nullptr, id, "", choices);
    excluded_ = ".+-";
}

void QVFparm::SetKeypadPageByName(const char* name) {
    // An unknown page name leaves the present page in place.
    if (const QVFpageRecord* page = qvf::hooks::FindRegisteredPage(name)) keypadPage_ = page;
}

// Readers see the value from before the edit until it is committed or cancelled.
QVFparm::operator int() const { return static_cast<int>(editing_ ? keptValue_ : value_.load()); }

bool QVFparm::operator!() const { return IsText() ? text_[0] == 0 : value_ == 0; }

// Compares after dropping the fraction, so 2.7 equals 2.
bool QVFparm::operator==(int n) const { return static_cast<int>(value_) == n; }

// Copies the current value only; name, limits and binding stay, and neither the variable nor the
// links are touched. The kind of the left side decides what is copied, so both should be of one
// kind.
QVFparm& QVFparm::operator=(const QVFparm& other) {
    if (this == &other) return *this;
    if (IsText())
        copyText(text_, other.text_);
    else
        value_ = other.value_;
    return *this;
}

bool QVFparm::operator!=(const QVFparm& other) const {
    if (IsText()) return std::strcmp(text_, other.text_) != 0;
    return value_ != other.value_;
}

int operator+(int n, const QVFparm& parm) { return n + static_cast<int>(parm.Value()); }
bool operator!=(int n, const QVFparm& parm) { return parm != n; }
bool operator<(int n, const QVFparm& parm) { return n < static_cast<int>(parm.Value()); }
// The product is formed first and then cut: 3 * 2.5 gives 7, while 3 + 2.5 above cuts first and
// gives 5.
int operator*(int n, const QVFparm& parm) { return static_cast<int>(n * parm.Value()); }
double operator*(double n, const QVFparm& parm) { return n * parm.Value(); }
