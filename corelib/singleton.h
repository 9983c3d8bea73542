#pragma once
#include <boost/noncopyable.hpp>

#include <mutex>

namespace qv {

template <class T>
struct Singleton {
    // Base of T whose one instance is created and destroyed explicitly.
    class Dynamic : private boost::noncopyable {
    public:
        // The downcast happens only here, once the object is complete.
        static T* instance() noexcept { return s_instance ? static_cast<T*>(s_instance) : nullptr; }
        static bool exists() noexcept { return s_instance != nullptr; }
        static void destroy() {
            if (s_instance) delete s_instance;
        }

    protected:
        Dynamic() noexcept { s_instance = this; }
        virtual ~Dynamic() { s_instance = nullptr; }

    private:
        static inline Dynamic* s_instance = nullptr;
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
