// A failed native compile, carried as a value until the Python module turns
// it into an exception.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "base/fatal.h"

namespace kelto::jit {

struct NativeError {
    enum class Kind : std::uint8_t { Codegen, Unsupported };
    Kind kind = Kind::Codegen;
    std::string message;  // Codegen only

    static NativeError codegen(std::string message) { return {Kind::Codegen, std::move(message)}; }
    static NativeError unsupported() { return {Kind::Unsupported, {}}; }

    // `Unsupported`, or Codegen("message") with quotes and backslashes escaped.
    std::string debug_text() const;
};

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
