// Objects with static storage that are never destroyed.
//
// Work that runs without the GIL (closing a large scope, derivatives, native
// compiles, batches on the worker pool) can still be running on a daemon
// thread while the main thread returns from main and exit() runs the
// destructors of static objects. Anything such work reaches must outlive
// those destructors: it is built in place and its destructor never runs.
#pragma once

#include <new>
#include <utility>

namespace kelto {

template <class T>
class Lasting {
public:
    template <class... Args>
    explicit Lasting(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;
    // Trivial, so that exit() registers nothing for it.
    ~Lasting() = default;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
    T* operator->() { return &get(); }
    const T* operator->() const { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kelto
