// Error texts are templates with '$' fields filled from the raise: any template and any names must expand
// within the panel record's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frameworklib/core/app/error_registry.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first 16 bytes fill the four numbers, so shorter input is dropped before the copy.
    if (size < 16 || size > 8192) return 0;
    std::int32_t numbers[4];
    std::memcpy(numbers, data, sizeof numbers);
    // Template, custom message, device name, then axis names, one per line.
    auto f = fuzzutil::fields(data + 16, size - 16, '\n');
    // Missing lines become empty texts and surplus ones are dropped, so every index up to f[9],
    // the sixth axis name, exists for any input.
    f.resize(10);
    ErrorDevice device;
    device.id = 7;
    device.name = f[2];
    for (int i = 0; i < 6; ++i) device.axisNames[i] = f[4 + i];
    // The low byte picks the axis and the bits above it the flags, so the two vary independently:
    // 0x0F gives 15 % 8 - 2 = 5.
    std::int32_t axis = (numbers[3] & 0xFF) % 8 - 2;  // -2 to 5
    std::int32_t flags = numbers[3] >> 8;
    ErrorRegistry registry;
    registry.RegisterError(&device, errorAxis(axis), numbers[0], numbers[1], numbers[2], 0, f[0], flags);
    registry.RegisterError(ErrorDevice::any(), ErrorAxis::Any, numbers[0], 0, 0, 0, f[3], 0);
    registry.RegisterError(nullptr, ErrorAxis::None, numbers[0], 0, 0, 0, f[1], kErrorFlagFramework);
    ErrorRecord query;
    query.deviceId = device.id;
    query.deviceName = device.name;
    // A negative axis cannot index the names, so the query uses 0 instead and the index stays
    // within 0 to 5.
    query.axis = axis < 0 ? 0 : axis;
    query.axisName = device.axisNames[static_cast<std::size_t>(query.axis)];
    query.code = numbers[0];
    query.value1 = numbers[1];
    query.value2 = numbers[2];
    query.message = f[1];
    for (bool templateMode : {false, true}) {
        // No expansion is an accepted outcome; only a returned record has its two texts measured.
        auto expanded = registry.ExpandError(query, templateMode);
        if (expanded && (expanded->message.size() > kErrorTextMax || expanded->shortCode.size() > kErrorTextMax))
            std::abort();
    }
    query.deviceId = 0;
    registry.ExpandError(query, false);
    ErrorShortCode(query, flags);
    registry.ForEachSorted(false, [](const ErrorRecord&) {});
    return 0;
}
