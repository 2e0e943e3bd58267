// Indexed tasks by reference: how a parallel loop reaches the work of one
// index, in the core's parallel hook and the backend's thread pools alike.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace kelto {

// A non-owning reference to a callable taking one task index. The callable
// must outlive every call made through the reference.
class TaskRef {
public:
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, TaskRef> && std::invocable<F&, std::uint64_t>)
    TaskRef(F&& f)  // NOLINT: implicit, so that lambdas pass directly
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, std::uint64_t index) { (*static_cast<std::remove_reference_t<F>*>(object))(index); }) {}

    void operator()(std::uint64_t index) const { call_(object_, index); }

private:
    void* object_;
    void (*call_)(void*, std::uint64_t);
};

}  // namespace kelto
