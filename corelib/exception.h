/*
 * Declares the library's exception, which carries a message and the place it was thrown, and a
 * diagnostic output function. Code normally throws through the macro, which fills in the place.
 */
#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace qv {

class Exception : public std::exception {
public:
    Exception(std::string message, const char* file, std::int32_t line, const char* function);
    const char* what() const noexcept override { return message_.c_str(); }

    const std::string& message() const noexcept { return message_; }
    const std::string& file() const noexcept { return file_; }
    std::int32_t line() const noexcept { return line_; }
    const std::string& function() const noexcept { return function_; }

private:
    std::string message_;
    std::string file_;
    std::int32_t line_;
    std::string function_;
};

// Writes one line to the debugger channel (stderr here), prefixed "file(line): " when both are known.
void debugOutput(const std::string& text, const char* file = nullptr, std::uint64_t line = 0);

}  // namespace qv

// Has to be a macro: __FILE__, __LINE__ and the function name then expand where it is used.
#define QV_THROW(message) throw ::qv::Exception((message), __FILE__, __LINE__, __PRETTY_FUNCTION__)
