#pragma once
// One call a lower layer makes into a higher one, the one kind of seam between layers. The higher layer installs
// the function at start (a test a recording one, tests/common/scoped_hook.h); without one the call does nothing
// and returns the result type's value-initialised default, unless the caller names a fallback (CallOr).
// A call holds a shared lock while the installed function runs, so a hook is never replaced or removed under a
// running call; a fallback runs outside the lock, so installing never waits for one.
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
    // Whether the installed function is that plain function (a component telling its own from a test's).
    bool Holds(R (*function)(Args...)) const {
        std::shared_lock lock(mutex_);
        auto* held = function_.template target<R (*)(Args...)>();
        return held && *held == function;
    }
    R operator()(Args... args) const {
        std::shared_lock lock(mutex_);
        if (function_) return function_(std::forward<Args>(args)...);
        if constexpr (!std::is_void_v<R>) return R{};
    }
    // Calls the installed function, or the fallback (with the same arguments) when there is none.
    template <class Fallback>
    R CallOr(Fallback&& fallback, Args... args) const {
        {
            std::shared_lock lock(mutex_);
            if (function_) return function_(std::forward<Args>(args)...);
        }
        return std::forward<Fallback>(fallback)(std::forward<Args>(args)...);
    }

private:
    mutable std::shared_mutex mutex_;
    Function function_;
};

}  // namespace qvf
