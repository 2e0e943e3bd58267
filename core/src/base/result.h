// A value, or the error that prevented it: for failures that stay values
// until a caller reports them (a native compile, a block of executable
// memory), as opposed to the fatal path.
#pragma once

#include <utility>
#include <variant>

#include "base/fatal.h"

namespace kelto {

template <class T, class E>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit, like a return value
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    // Fatal when the result holds an error.
    T& value() {
        if (!ok()) fatal("a result holds an error, not a value");
        return std::get<0>(v_);
    }
    // Fatal when the result holds a value.
    const E& error() const {
        if (ok()) fatal("a result holds a value, not an error");
        return std::get<1>(v_);
    }

private:
    std::variant<T, E> v_;
};

}  // namespace kelto
