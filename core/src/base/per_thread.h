// A per-thread object that must not be reached once its thread has begun to
// tear it down.
//
// The object is built on its thread's first use and destroyed at thread exit.
// Destructors of thread-locals built before it run after that; if they reach
// for it again, they get a fatal error instead of a destroyed object.
#pragma once

#include <string_view>

#include "base/fatal.h"

namespace kelto {

template <class T>
class PerThread {
public:
    // The calling thread's object; fatal with `gone` during or after its destruction.
    static T& get(std::string_view gone, Loc where = Loc::current()) {
        if (destroyed_) fatal(gone, where);
        thread_local Holder holder;
        return holder.value;
    }

    // True once the calling thread's object is being or has been destroyed.
    static bool destroyed() { return destroyed_; }

private:
    struct Holder {
        T value;
        ~Holder() { destroyed_ = true; }
    };

    // Trivially destructible, so it stays readable while and after the object is destroyed.
    static inline thread_local bool destroyed_ = false;
};

}  // namespace kelto
