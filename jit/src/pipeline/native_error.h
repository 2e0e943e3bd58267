// A failed native compile, carried as a value until the Python module turns
// it into an exception.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "base/fatal.h"
#include "tape/body.h"

namespace kelto::jit {

// One failure type for the core and the backend: the core's extern caches
// carry it back from nested body compiles.
using NativeError = kelto::NativeError;

// A value of T or the NativeError that prevented it.
template <class T>
class NativeResult {
public:
    NativeResult(T value) : v_(std::move(value)) {}             // NOLINT: implicit, like a return value
    NativeResult(NativeError error) : v_(std::move(error)) {}   // NOLINT

    bool ok() const { return v_.index() == 0; }
    T& value() {
        if (!ok()) fatal("a native result holds an error, not a value");
        return std::get<0>(v_);
    }
    const NativeError& error() const {
        if (ok()) fatal("a native result holds a value, not an error");
        return std::get<1>(v_);
    }

private:
    std::variant<T, NativeError> v_;
};

}  // namespace kelto::jit
