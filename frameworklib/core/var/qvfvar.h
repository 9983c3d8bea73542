#pragma once
// A typed shared variable: assigning a changed value sends it to every link that watches it.
#include <cstring>
#include <type_traits>

#include "frameworklib/core/control/image_var.h"
#include "frameworklib/core/var/qvfshvar.h"

template <class T>
constexpr std::uint8_t ShareTypeOf() {
    if constexpr (std::is_same_v<T, bool>) return kTypeBool;
    else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char>) return kTypeChar;
    else if constexpr (std::is_same_v<T, unsigned char>) return kTypeUnsignedChar;
    else if constexpr (std::is_same_v<T, short>) return kTypeShort;
    else if constexpr (std::is_same_v<T, unsigned short>) return kTypeUnsignedShort;
    else if constexpr (std::is_same_v<T, int>) return kTypeInt;
    else if constexpr (std::is_same_v<T, unsigned int>) return kTypeUnsignedInt;
    else if constexpr (std::is_same_v<T, long>) return kTypeLong;
    else if constexpr (std::is_same_v<T, unsigned long>) return kTypeUnsignedLong;
    else if constexpr (std::is_same_v<T, long long>) return kTypeInt64;
    else if constexpr (std::is_same_v<T, unsigned long long>) return kTypeUnsignedInt64;
    else if constexpr (std::is_same_v<T, float>) return kTypeFloat;
    else if constexpr (std::is_same_v<T, double>) return kTypeDouble;
    else return kTypeOther;
}

template <class T>
class QVFvar : public QVFshvar {
    static_assert(sizeof(T) <= 8, "a shared value travels in 8 bytes");

public:
    QVFvar() {
        size_ = sizeof(T);
        typeCode_ = ShareTypeOf<T>();
    }

    // value 0, the type's code and size, the name and flags; then shared when asked.
    void Init(const char* name, bool writable, bool shared) {
        value_ = T{};
        size_ = sizeof(T);
        typeCode_ = ShareTypeOf<T>();
        SetName(name);
        writable_ = writable ? 1 : 0;
        SetShared(shared);
    }

    void* get(void* buffer) const override {
        const T value = value_;
        std::memcpy(buffer, &value, sizeof(T));
        return buffer;
    }
    QVFshvar& set(const void* buffer) override {
        if constexpr (std::is_same_v<T, bool>) {
            // A peer may send any byte: only 0 is false.
            value_ = *static_cast<const std::uint8_t*>(buffer) != 0;
        } else {
            T value;
            std::memcpy(&value, buffer, sizeof(T));
            value_ = value;
        }
        return *this;
    }
    void publish(const char* name, bool writable) override {
        SetName(name);
        writable_ = writable ? 1 : 0;
        SetShared(true);
    }

    // A changed value is stored and sent (for floating point a NaN always counts as changed).
    T operator=(T value) {
        if (value != value_.load()) {
            value_ = value;
            Broadcast();
        }
        return value;
    }
    operator T() const { return value_; }
    T Value() const { return value_; }
    // The stored value for a binding that reads it every cycle (writes through it are not sent).
    ImageVar<T>* Data() { return &value_; }

private:
    // The automation loop may read it through a binding while other threads store it.
    ImageVar<T> value_{};
};
