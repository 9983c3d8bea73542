#pragma once
#include <boost/noncopyable.hpp>

#include <atomic>
#include <mutex>

namespace qv {

template <class T>
struct Singleton {
    // Base of T whose one instance is created and destroyed explicitly.
    class Dynamic : private boost::noncopyable {
    public:
        static T* instance() noexcept {
            Dynamic* p = s_instance.load(std::memory_order_acquire);
            return p ? static_cast<T*>(p) : nullptr;
        }
        static bool exists() noexcept { return s_instance.load(std::memory_order_acquire) != nullptr; }
        // The object is published only once it is complete: a thread that looks while it is being
        // built (or torn down) finds none rather than half an object.
        template <class Made>
        static T* create() {
            Made* made = new Made();
            s_instance.store(made, std::memory_order_release);
            return made;
        }
        static void destroy() { delete s_instance.exchange(nullptr, std::memory_order_acq_rel); }

    protected:
        Dynamic() noexcept = default;
        virtual ~Dynamic() {
            Dynamic* self = this;
            s_instance.compare_exchange_strong(self, nullptr);
        }

    private:
        static inline std::atomic<Dynamic*> s_instance{nullptr};
    };

    // Base of T whose one instance is made on first use and deleted when the process ends.
    class Static : private boost::noncopyable {
    public:
        class Impl : public T {
        public:
            Impl() = default;
            ~Impl() override = default;
        };

        static T& instance() {
            static Holder holder;
            std::call_once(holder.once, [] { holder.object = new Impl(); });
            return *holder.object;
        }

    protected:
        Static() = default;
        virtual ~Static() = default;

    private:
        struct Holder {
            std::once_flag once;
            Impl* object = nullptr;
            ~Holder() { delete object; }
        };
    };

    // The class the library instantiates, so T's constructor can stay protected.
    class DynamicAccessor : public T {
    public:
        using T::T;
    };
};

}  // namespace qv
