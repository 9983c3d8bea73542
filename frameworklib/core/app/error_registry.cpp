/*
 * Keeps the registered error texts and turns a raised error into the message shown for it.
 * RegisterError adds or replaces records; ExpandError picks the record that fits the query best,
 * fills the '$' places of its text and returns a copy the caller owns. One shared mutex guards the
 * records: readers may run side by side, changes run alone. The methods named Locked take no lock
 * themselves and rely on the caller's.
 */
#include "frameworklib/core/app/error_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <tuple>

namespace {

constexpr std::size_t kGrowBy = 20;

// Cuts a UTF-8 text to at most max bytes without splitting a character.
void cutText(std::string& text, std::size_t max) {
    if (text.size() <= max) return;
    // text[n] is the first byte to go; while it is a continuation byte the cut moves left. The
    // bytes 61 C3 A9 cut at 2 become 61 alone.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
}

const char* negativeCodeText(std::int32_t code) {
    switch (code) {
    case -1: return "<Username already taken>";
    case -2: return "<Duplicated password>";
    case -3: return "<Password mismatch>";
    case -4: return "<Name or password too long>";
    default: return nullptr;
    }
}

std::string unitText(const std::string& unit, const std::string& axis, bool hasAxis) {
    return hasAxis ? fmt::format("<{}:{} unit>", unit, axis) : fmt::format("<{} unit>", unit);
}

}  // namespace

// The id -1 is the one expandLocked accepts for whatever device a query names. The marker is
// static, so callers must not delete it.
const ErrorDevice* ErrorDevice::any() {
    static const ErrorDevice marker{-1, {}, {}};
    return &marker;
}

// Code 12 on device 3, axis 1, with values 0, 5, 0 gives #12,U3:1,0,5: a zero is written when a
// later value is not zero, so positions stay clear.
std::string ErrorShortCode(const ErrorRecord& query, std::int32_t flags) {
    std::string out = fmt::format("#{}", query.code);
    if (query.deviceId > 0) out += fmt::format(",U{}", query.deviceId);
    if (query.axis >= 0) out += fmt::format(":{}", query.axis);
    auto value = [&](std::int32_t v) {
        out += (flags & kErrorFlagHexValues) ? fmt::format(",0x{:X}", static_cast<std::uint32_t>(v))
                                             : fmt::format(",{}", v);
    };
    if (query.value1 || query.value2 || query.value3) value(query.value1);
    if (query.value2 || query.value3) value(query.value2);
    if (query.value3) value(query.value3);
    return out;
}

void ErrorRegistry::RegisterError(const ErrorDevice* device, ErrorAxis axis, std::int32_t code, std::int32_t value1,
                                  std::int32_t value2, std::int32_t value3, const std::string& text,
                                  std::int32_t flags) {
    ErrorRecord record;
    record.axis = static_cast<std::int32_t>(axis);
    if (device) {
        record.deviceId = device->id;
        record.deviceName = device->name;
        if (record.axis >= 0 && record.axis < static_cast<std::int32_t>(device->axisNames.size()))
            record.axisName = device->axisNames[static_cast<std::size_t>(record.axis)];
    }
    record.code = code;
    record.value1 = value1;
    record.value2 = value2;
    record.value3 = value3;
    record.message = text;
    record.flags = flags;

    std::unique_lock lock(mutex_);
    // Code, device, axis and the three values identify a record; registering them again replaces
    // text and flags and adds nothing.
    for (ErrorRecord& existing : records_) {
        if (existing.code == code && existing.deviceId == record.deviceId && existing.axis == record.axis &&
            existing.value1 == value1 && existing.value2 == value2 && existing.value3 == value3) {
            existing.message = text;
            existing.flags = flags;
            return;
        }
    }
    if (records_.size() == records_.capacity()) records_.reserve(records_.size() + kGrowBy);
    records_.push_back(std::move(record));
}

std::unique_ptr<ErrorRecord> ErrorRegistry::ExpandError(const ErrorRecord& query, bool templateMode) const {
    std::shared_lock lock(mutex_);
    return expandLocked(query, templateMode);
}

// The lock must be held until the return, since match points into records_.
std::unique_ptr<ErrorRecord> ErrorRegistry::expandLocked(const ErrorRecord& query, bool templateMode) const {
    auto r = std::make_unique<ErrorRecord>(query);
    r->message.clear();
    r->shortCode.clear();

    if (query.code < 0) {
        r->flags = kErrorFlagFramework;
        const char* text = negativeCodeText(query.code);
        r->message = text ? text : fmt::format("Error #{}", query.code);
        return r;
    }

    const ErrorRecord* best = nullptr;
    int bestScore = 0;
    const ErrorRecord* generic = nullptr;
    int genericScore = 0;
    // A device match scores 32, an axis match 16 and the values 8, 4 and 2, a value counting only
    // if those before it match. The device thus outweighs axis and values together, which reach
    // 30. A record for another device or axis is passed over unless it holds the wildcard, -1 for
    // devices and -2 for axes; a query device of 0 or axis of -1 excludes nothing.
    for (const ErrorRecord& rec : records_) {
        if (rec.code != query.code) continue;
        int score = 0;
        if (query.deviceId != 0) {
            if (rec.deviceId == query.deviceId) score = 0x20;
            else if (rec.deviceId != -1) continue;
        }
        if (query.axis != -1) {
            if (rec.axis == query.axis) score += 0x10;
            else if (rec.axis != -2) continue;
        }
        if (rec.value1 == query.value1) {
            score += 8;
            if (rec.value2 == query.value2) {
                score += 4;
                if (rec.value3 == query.value3) score += 2;
            }
        }
        // A second score favours records whose values are zero; it decides only when no record
        // scored above. A wildcard record with values 0, 0, 0 thus still serves a query with value
        // 5.
        int g = 0;
        if (rec.value1 == 0) {
            g = 8;
            if (rec.value2 == 0) {
                g = 12;
                if (rec.value3 == 0) g = 14;
            }
        }
        // On a tie the earlier record stays, so the order of records_ matters.
        if (score > bestScore) {
            bestScore = score;
            best = &rec;
        }
        if (g > genericScore) {
            genericScore = g;
            generic = &rec;
        }
    }
    const ErrorRecord* match = best ? best : generic;

    std::string unit = !r->deviceName.empty() ? r->deviceName : templateMode ? "[UnitName]" : "";
    std::string axis = !r->axisName.empty() ? r->axisName : templateMode ? "[AxisName]" : "";
    r->shortCode = ErrorShortCode(query, query.flags | (match ? match->flags : 0));
    cutText(r->shortCode, kErrorTextMax);

    if (!match) {
        std::string text;
        if (!query.axisName.empty()) text = unitText(unit, axis, true) + "|";
        else if (!query.deviceName.empty()) text = unitText(unit, axis, false) + "|";
        text += fmt::format("Error #{}", query.code);
        // Zeros are left out wherever they stand, so 0, 5, 0 gives just ,5 here, unlike in the
        // short code.
        for (std::int32_t v : {query.value1, query.value2, query.value3})
            if (v) text += fmt::format(",{}", v);
        // A raise always passes a custom message, possibly empty, so its unmatched texts end with the bar.
        if (!templateMode) text += "|" + query.message;
        cutText(text, kErrorTextMax);
        r->message = std::move(text);
        r->flags = 0;
        return r;
    }

    // One pass from left to right: inserted texts are never scanned again, so a name or a custom
    // message holding "$" cannot loop or expand twice.
    const std::string& tpl = match->message;
    const std::string custom = templateMode ? "[custom_message]" : query.message;
    std::string text;
    text.reserve(tpl.size() + custom.size() + 32);
    for (std::size_t i = 0; i < tpl.size(); ++i) {
        if (tpl[i] != '$') {
            text += tpl[i];
            continue;
        }
        // The character after '$' is consumed with it; a '$' at the very end is dropped.
        char p = i + 1 < tpl.size() ? tpl[++i] : '\0';
        switch (p) {
        case '1': text += fmt::format("{}", query.value1); break;
        case '2': text += fmt::format("{}", query.value2); break;
        case '3': text += fmt::format("{}", query.value3); break;
        case 'c': text += fmt::format("{}", query.code); break;
        case 'e':
        case 'i': text += r->shortCode; break;
        case 'm': text += custom; break;
        // The axis form names unit and axis, as in <Pump:X unit>; with a device name alone it is
        // <Pump unit>.
        case 'd':
            if (!r->axisName.empty()) text += unitText(unit, axis, true);
            else if (!r->deviceName.empty()) text += unitText(unit, axis, false);
            else if (templateMode) text += "[Unit:Axis]";
            break;
        case 'u':
            if (!r->deviceName.empty()) text += unitText(r->deviceName, {}, false);
            else if (templateMode) text += "[Unit]";
            break;
        case 'a':
            if (!r->axisName.empty()) text += fmt::format("<{} axis>", r->axisName);
            else if (templateMode) text += "[Axis]";
            break;
        default:
            // Both characters go; a character of several bytes goes whole.
            if (static_cast<unsigned char>(p) >= 0xC0)
                while (i + 1 < tpl.size() && (static_cast<unsigned char>(tpl[i + 1]) & 0xC0) == 0x80) ++i;
            break;
        }
    }
    // A text with no $m would lose the raise's own message, so it is appended.
    if (!templateMode && tpl.find("$m") == std::string::npos) text += query.message;
    // Cut last, as inserted names and messages can push a short template over the limit.
    cutText(text, kErrorTextMax);
    r->message = std::move(text);
    r->flags = match->flags;
    return r;
}

// Needs the exclusive lock. The axis is not part of the order, so records differing only there
// keep their relative order, and with it the outcome of ties.
void ErrorRegistry::sortLocked() {
    std::stable_sort(records_.begin(), records_.end(), [](const ErrorRecord& a, const ErrorRecord& b) {
        return std::tie(a.code, a.deviceId, a.value1, a.value2, a.value3) <
               std::tie(b.code, b.deviceId, b.value1, b.value2, b.value3);
    });
}

std::size_t ErrorRegistry::Count() const {
    std::shared_lock lock(mutex_);
    return records_.size();
}

void ErrorRegistry::Clear() {
    // Records handed out by ExpandError are copies and outlive this.
    std::unique_lock lock(mutex_);
    records_.clear();
}
