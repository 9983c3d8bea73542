#pragma once
// Allocation policy of the library's objects: everything lives on the runtime heap.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qv::memory {

template <class T>
class BasicAllocator {
public:
    virtual ~BasicAllocator() = default;
};

template <class T>
class SysAllocator : public BasicAllocator<T> {
public:
    using value_type = T;
    SysAllocator() = default;
    template <class U>
    SysAllocator(const SysAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        // An empty request still gets a unique block: malloc(0) may return null.
        void* p = std::malloc(n ? n * sizeof(T) : 1);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    template <class U>
    bool operator==(const SysAllocator<U>&) const noexcept { return true; }

    // Raw byte storage for classes managed by this allocator.
    static void* allocate_bytes(std::size_t bytes) {
        void* p = std::malloc(bytes ? bytes : 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void deallocate_bytes(void* p) noexcept { std::free(p); }
};

// Standard-container allocator that forwards to a back end (always SysAllocator).
template <class T, class Backend = SysAllocator<T>>
class StdAllocator {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = StdAllocator<U, SysAllocator<U>>;
    };
    StdAllocator() = default;
    template <class U, class B>
    StdAllocator(const StdAllocator<U, B>&) noexcept {}
    virtual ~StdAllocator() = default;

    T* allocate(std::size_t n) { return backend_.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { backend_.deallocate(p, n); }

    template <class U, class B>
    bool operator==(const StdAllocator<U, B>&) const noexcept { return true; }

private:
    Backend backend_;
};

// Gives a class its allocation and release through Alloc.
template <class T, class Alloc>
class Managed {
public:
    static void* operator new(std::size_t bytes) { return Alloc::allocate_bytes(bytes); }
    static void operator delete(void* p) noexcept { Alloc::deallocate_bytes(p); }
    static void* operator new[](std::size_t bytes) { return Alloc::allocate_bytes(bytes); }
    static void operator delete[](void* p) noexcept { Alloc::deallocate_bytes(p); }
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
};

// Deleter for shared pointers of library objects.
struct deleter_t {
    template <class T>
    void operator()(T* p) const noexcept { delete p; }
};

}  // namespace qv::memory
