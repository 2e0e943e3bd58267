// A failed native compile, carried as a value until the Python module turns
// it into an exception.
#pragma once

#include "base/result.h"
#include "tape/body.h"

namespace kelto::jit {

// One failure type for the core and the backend: the core's extern caches
// carry it back from nested body compiles.
using NativeError = kelto::NativeError;

// A value of T or the NativeError that prevented it.
template <class T>
using NativeResult = Result<T, NativeError>;

}  // namespace kelto::jit
