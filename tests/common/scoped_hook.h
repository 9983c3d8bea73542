#pragma once
// A test standing in for a higher layer: installs its own (recording) function into a hook for its scope, and
// puts back what the hook held before.
#include <functional>
#include <utility>
#include <vector>

#include "frameworklib/core/hooks/hook.h"

namespace qvtest {

template <class Signature>
class ScopedHook {
public:
    ScopedHook(qvf::Hook<Signature>& hook, std::function<Signature> function)
        : hook_(hook), previous_(hook.Install(std::move(function))) {}
    ~ScopedHook() { hook_.Install(std::move(previous_)); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

private:
    qvf::Hook<Signature>& hook_;
    std::function<Signature> previous_;
};
template <class Signature, class Function>
ScopedHook(qvf::Hook<Signature>&, Function) -> ScopedHook<Signature>;

// Puts back, when it goes, what the hooks held when it was made: for a test whose code under test installs them.
class SavedHooks {
public:
    template <class... Signatures>
    explicit SavedHooks(qvf::Hook<Signatures>&... hooks) {
        (save(hooks), ...);
    }
    ~SavedHooks() { Restore(); }
    SavedHooks(const SavedHooks&) = delete;
    SavedHooks& operator=(const SavedHooks&) = delete;

    // Puts them back now (once).
    void Restore() {
        for (auto restore = restores_.rbegin(); restore != restores_.rend(); ++restore) (*restore)();
        restores_.clear();
    }

private:
    template <class Signature>
    void save(qvf::Hook<Signature>& hook) {
        std::function<Signature> held = hook.Install({});
        hook.Install(held);
        restores_.push_back([&hook, held = std::move(held)] { hook.Install(held); });
    }
    std::vector<std::function<void()>> restores_;
};

}  // namespace qvtest
