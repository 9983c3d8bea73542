#pragma once
// A variable of the machine image: a value the automation loop copies from or to a device word every cycle while
// command, page and web threads read or set it. Every access is one relaxed atomic load or store (a plain move on
// x86), so no thread ever sees half a value, and the binding calls take only this type: the compiler finds any
// raw pointer that would go around it.
#include <atomic>
#include <type_traits>

template <class T>
class ImageVar {
    static_assert(std::is_trivially_copyable_v<T> && std::atomic<T>::is_always_lock_free,
                  "an image variable is one lock-free word");

public:
    using value_type = T;

    constexpr ImageVar() noexcept : value_(T{}) {}
    constexpr ImageVar(T value) noexcept : value_(value) {}
    // Copies take the value (records holding image variables stay copyable); the copy is not one atomic step.
    ImageVar(const ImageVar& other) noexcept : value_(other.load()) {}
    ImageVar& operator=(const ImageVar& other) noexcept {
        store(other.load());
        return *this;
    }

    T load() const noexcept { return value_.load(std::memory_order_relaxed); }
    void store(T value) noexcept { value_.store(value, std::memory_order_relaxed); }
    T exchange(T value) noexcept { return value_.exchange(value, std::memory_order_relaxed); }

    operator T() const noexcept { return load(); }
    T operator=(T value) noexcept {
        store(value);
        return value;
    }

    // Changes in place are one atomic step, so two threads' changes never lose one another.
    T operator|=(T bits) noexcept
        requires std::is_integral_v<T>
    {
        return static_cast<T>(value_.fetch_or(bits, std::memory_order_relaxed) | bits);
    }
    T operator&=(T bits) noexcept
        requires std::is_integral_v<T>
    {
        return static_cast<T>(value_.fetch_and(bits, std::memory_order_relaxed) & bits);
    }
    T operator^=(T bits) noexcept
        requires std::is_integral_v<T>
    {
        return static_cast<T>(value_.fetch_xor(bits, std::memory_order_relaxed) ^ bits);
    }
    T operator+=(T step) noexcept
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    {
        return static_cast<T>(value_.fetch_add(step, std::memory_order_relaxed) + step);
    }
    T operator-=(T step) noexcept
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    {
        return static_cast<T>(value_.fetch_sub(step, std::memory_order_relaxed) - step);
    }
    T operator++() noexcept
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    {
        return *this += T{1};
    }
    T operator--() noexcept
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    {
        return *this -= T{1};
    }
    T operator++(int) noexcept
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    {
        return value_.fetch_add(T{1}, std::memory_order_relaxed);
    }
    T operator--(int) noexcept
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    {
        return value_.fetch_sub(T{1}, std::memory_order_relaxed);
    }

private:
    std::atomic<T> value_;
};
