#pragma once
// One call a lower layer makes into a higher one. The higher layer installs the function at start (a test a
// recording one); without one the call does nothing and returns the result type's value-initialised default.
// A call holds a shared lock while it runs, so a hook is never replaced or removed under a running call.
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace qvf {

template <class Signature>
class Hook;

template <class R, class... Args>
class Hook<R(Args...)> {
public:
    using Function = std::function<R(Args...)>;

    // Installs the function (an empty one removes the hook) and returns the one it replaces.
    Function Install(Function function) {
        std::unique_lock lock(mutex_);
        std::swap(function_, function);
        return function;
    }
    bool Installed() const {
        std::shared_lock lock(mutex_);
        return static_cast<bool>(function_);
    }
    R operator()(Args... args) const {
        std::shared_lock lock(mutex_);
        if (function_) return function_(std::forward<Args>(args)...);
        if constexpr (!std::is_void_v<R>) return R{};
    }

private:
    mutable std::shared_mutex mutex_;
    Function function_;
};

}  // namespace qvf
