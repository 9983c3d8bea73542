#pragma once
// Numbered machine errors: registrations, best-match lookup and text expansion.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// What the registry takes of a driver: its id, its name and the names of its axes.
struct ErrorDevice {
    std::int32_t id = 0;
    std::string name;
    std::array<std::string, 6> axisNames;

    // Marker of registrations that match every device.
    static const ErrorDevice* any();
};

// Axis of a registration or a query: 0 to 5, or one of the markers.
enum class ErrorAxis : std::int32_t { None = -1, Any = -2 };
constexpr ErrorAxis errorAxis(std::int32_t axis) { return static_cast<ErrorAxis>(axis); }

constexpr std::int32_t kErrorFlagHexValues = 0x10000;
constexpr std::int32_t kErrorFlagFramework = 0x20;
// Expanded texts and short codes keep the size the panel's record has room for.
constexpr std::size_t kErrorTextMax = 511;

// A registration, a raise query or an expanded error. Empty names stand for none.
struct ErrorRecord {
    std::int32_t deviceId = 0;  // 0 none, -1 any device (registrations only)
    std::string deviceName;
    std::int32_t axis = -1;  // -1 none, -2 any axis (registrations only)
    std::string axisName;
    std::int32_t code = 0;
    std::int32_t value1 = 0;
    std::int32_t value2 = 0;
    std::int32_t value3 = 0;
    std::string message;  // template, custom message or expanded text
    std::string shortCode;
    std::int32_t flags = 0;
};

// The caller's copy of an expanded error.
using ErrorInfo = ErrorRecord;

// "#code,Udevice:axis,values" of a query, with the flags that choose hexadecimal values.
std::string ErrorShortCode(const ErrorRecord& query, std::int32_t flags);

class ErrorRegistry {
public:
    ErrorRegistry() = default;
    ErrorRegistry(const ErrorRegistry&) = delete;
    ErrorRegistry& operator=(const ErrorRegistry&) = delete;

    // device: none, ErrorDevice::any() or a driver; an existing record with the same keys takes the new text.
    void RegisterError(const ErrorDevice* device, ErrorAxis axis, std::int32_t code, std::int32_t value1,
                       std::int32_t value2, std::int32_t value3, const std::string& text, std::int32_t flags);

    std::unique_ptr<ErrorRecord> ExpandError(const ErrorRecord& query, bool templateMode) const;

    // Sorts the records by code, device and values and calls line(short code, text template) for each.
    template <class Line>
    void ForEachSorted(bool templateMode, Line&& line);

    std::size_t Count() const;
    void Clear();

private:
    std::unique_ptr<ErrorRecord> expandLocked(const ErrorRecord& query, bool templateMode) const;
    void sortLocked();

    mutable std::shared_mutex mutex_;
    std::vector<ErrorRecord> records_;
};

template <class Line>
void ErrorRegistry::ForEachSorted(bool templateMode, Line&& line) {
    std::unique_lock lock(mutex_);
    sortLocked();
    for (const ErrorRecord& record : records_) {
        auto expanded = expandLocked(record, templateMode);
        line(*expanded);
    }
}
