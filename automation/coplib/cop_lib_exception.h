#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace qv::coplib {

// A failure of the CANopen library interface: its text and the result code the entry point returns.
class CopLibException : public std::exception {
public:
    CopLibException(std::string message, std::int32_t code) : message_(std::move(message)), code_(code) {}
    // The system's text for an error number, or "system error 0x..." when it has none.
    CopLibException(std::uint32_t systemError, std::int32_t code);

    const char* what() const noexcept override { return message_.c_str(); }
    std::int32_t code() const noexcept { return code_; }

private:
    std::string message_;
    std::int32_t code_;
};

}  // namespace qv::coplib
