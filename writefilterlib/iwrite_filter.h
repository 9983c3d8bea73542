#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "writefilterlib/writefilterlib.h"

namespace qv::writefilter {

constexpr std::int32_t kGeneralFailure = -1;
constexpr std::int32_t kFilterNotPresent = -2;

class WriteFilterException : public std::exception {
public:
    WriteFilterException(std::string message, std::int32_t code = kGeneralFailure)
        : message_(std::move(message)), code_(code) {}
    const char* what() const noexcept override { return message_.c_str(); }
    std::int32_t code() const noexcept { return code_; }

private:
    std::string message_;
    std::int32_t code_;
};

// One write filter back end. Enable and disable act on the next boot.
class IWriteFilter {
public:
    virtual ~IWriteFilter() = default;
    virtual void init(const WriteFilterParams& params) = 0;
    // Frees what init acquired; safe to call twice.
    virtual void release() = 0;
    virtual void queryState(bool& current, bool& next) = 0;
    virtual void enable() = 0;
    virtual void disable() = 0;
    virtual void commitFile(const std::string& utf8Path) = 0;
};

// "<text> (error code = 0x<hex>)"
std::string withErrorCode(const std::string& text, std::uint32_t code);

}  // namespace qv::writefilter
